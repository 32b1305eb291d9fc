import { useEffect, useRef, useState } from "react";
import type { Backend } from "../client/backend";
import { useBackend } from "../client/context";
import type { CallSignal, SessionEvent, Unsubscribe } from "../client/types";
import { type CallEnvironment, type CallState, idleCall } from "./call-state";
import { VideoCall } from "./video-call";

// The webview's own media and WebRTC, with the signalling of one session.
export function browserCallEnvironment(backend: Backend, session: number): CallEnvironment {
  return {
    send: (signal) => backend.sessionCommand(session, { type: "call", signal }),
    iceServers: () => backend.callIceServers() as Promise<RTCIceServer[]>,
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createPeerConnection: (configuration) => new RTCPeerConnection(configuration),
    createMediaStream: () => new MediaStream(),
  };
}

export type SessionEventSource = (handler: (event: SessionEvent) => void) => Promise<Unsubscribe>;

export interface VideoCallOptions {
  firstSignal?: CallSignal; // taken in before anything else
  events: SessionEventSource; // where the session's events come from
  environment?: CallEnvironment; // tests bring their own media and peer connection
}

export interface VideoCallHandle {
  state: CallState;
  call: VideoCall | null;
}

// One call for one session, alive as long as the component; its end releases
// the connection and the media without telling the peer.
export function useVideoCall(session: number, options: VideoCallOptions): VideoCallHandle {
  const backend = useBackend();
  const [state, setState] = useState<CallState>(idleCall);
  const [call, setCall] = useState<VideoCall | null>(null);
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    const { firstSignal, events, environment } = latest.current;
    const created = new VideoCall(environment ?? browserCallEnvironment(backend, session));
    created.subscribe(setState);
    if (firstSignal) created.takeSignal(firstSignal);
    setState(created.state);
    setCall(created);
    let ended = false;
    let unsubscribe: Unsubscribe | null = null;
    events((event) => created.takeEvent(event)).then(
      (stop) => {
        if (ended) stop();
        else unsubscribe = stop;
      },
      () => {},
    );
    return () => {
      ended = true;
      unsubscribe?.();
      created.dispose();
    };
  }, [backend, session]);

  return { state, call };
}
