import { useEffect, useRef, useState } from "react";
import type { Backend } from "../client/backend";
import { useBackend, useSubscription } from "../client/context";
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
  const current = useRef<VideoCall | null>(null);

  useEffect(() => {
    const { firstSignal, environment } = latest.current;
    const created = new VideoCall(environment ?? browserCallEnvironment(backend, session));
    created.subscribe(setState);
    if (firstSignal) created.takeSignal(firstSignal);
    current.current = created;
    setState(created.state);
    setCall(created);
    return () => {
      current.current = null;
      created.dispose();
    };
  }, [backend, session]);

  // Subscribed after the call exists, so events kept for it reach it.
  useSubscription(() => latest.current.events((event) => current.current?.takeEvent(event)), [backend, session]);

  return { state, call };
}
