// Stand-ins for the webview's media and WebRTC with the controls a test
// needs: each step of a peer connection can be held back or made to fail.
import type { CallSignal } from "../../client/types";
import type { CallEnvironment } from "../call-state";

export class FakeTrack {
  enabled = true;
  stopped = false;
  constructor(readonly kind: "audio" | "video") {}
  stop() {
    this.stopped = true;
  }
}

export class FakeStream {
  private tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks];
  }
  getTracks() {
    return [...this.tracks];
  }
  getAudioTracks() {
    return this.tracks.filter((track) => track.kind === "audio");
  }
  getVideoTracks() {
    return this.tracks.filter((track) => track.kind === "video");
  }
  addTrack(track: FakeTrack) {
    this.tracks.push(track);
  }
}

type Step = "createOffer" | "createAnswer" | "setLocalDescription" | "setRemoteDescription" | "addIceCandidate";

// A promise the test settles by hand.
export function gate<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakePeerConnection {
  connectionState: RTCPeerConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  closed = false;
  added: { track: FakeTrack; stream: FakeStream }[] = [];
  candidates: RTCIceCandidateInit[] = [];
  ontrack: ((event: { streams: FakeStream[]; track: FakeTrack }) => void) | null = null;
  onicecandidate: ((event: { candidate: { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null } | null }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  // A step named here waits for the gate, or fails with the value.
  held: Partial<Record<Step, Promise<void>>> = {};
  failing: Partial<Record<Step, unknown>> = {};
  refuseCandidates = false;

  constructor(readonly configuration: RTCConfiguration) {}

  private async step(name: Step) {
    const held = this.held[name];
    if (held) await held;
    else await Promise.resolve();
    if (name in this.failing) throw this.failing[name];
  }

  async createOffer() {
    await this.step("createOffer");
    return { type: "offer" as const, sdp: "v=0 offer" };
  }
  async createAnswer() {
    await this.step("createAnswer");
    return { type: "answer" as const, sdp: "v=0 answer" };
  }
  async setLocalDescription(description: RTCSessionDescriptionInit) {
    await this.step("setLocalDescription");
    this.localDescription = description;
    this.signalingState = description.type === "offer" ? "have-local-offer" : "stable";
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit) {
    await this.step("setRemoteDescription");
    this.remoteDescription = description;
    this.signalingState = description.type === "offer" ? "have-remote-offer" : "stable";
  }
  async addIceCandidate(candidate: RTCIceCandidateInit) {
    await this.step("addIceCandidate");
    if (this.refuseCandidates) throw new Error("refused");
    this.candidates.push(candidate);
  }
  addTrack(track: FakeTrack, stream: FakeStream) {
    this.added.push({ track, stream });
  }
  close() {
    this.closed = true;
    this.connectionState = "closed";
  }

  // ---- the test's side
  emitCandidate(candidate: string | null, sdpMid: string | null = "0", sdpMLineIndex: number | null = 0) {
    this.onicecandidate?.({ candidate: candidate === null ? null : { candidate, sdpMid, sdpMLineIndex } });
  }
  reach(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  emitTrack(track: FakeTrack, stream?: FakeStream) {
    this.ontrack?.({ streams: stream ? [stream] : [], track });
  }
}

export interface FakeCallWorld {
  environment: CallEnvironment;
  sent: CallSignal[];
  connections: FakePeerConnection[];
  streams: FakeStream[]; // every stream handed out by getUserMedia
  constraints: MediaStreamConstraints[];
  // what getUserMedia does: "both" (camera and microphone), "audio" (no
  // camera), "none", or a gate the test opens
  media: "both" | "audio" | "none" | { gate: Promise<void>; then: "both" | "audio" };
  iceServers: RTCIceServer[] | "fail" | Promise<RTCIceServer[]>;
  prepare: (connection: FakePeerConnection) => void; // runs on each new connection
}

export function fakeCallWorld(): FakeCallWorld {
  const world: FakeCallWorld = {
    sent: [],
    connections: [],
    streams: [],
    constraints: [],
    media: "both",
    iceServers: [{ urls: "stun:stun.example:3478" }],
    prepare: () => {},
    environment: {
      send: async (signal) => {
        world.sent.push(signal);
      },
      iceServers: async () => {
        const servers = world.iceServers;
        if (servers === "fail") throw { code: "network", message: "weg" };
        return servers;
      },
      getUserMedia: async (constraints) => {
        world.constraints.push(constraints);
        let mode = world.media;
        if (typeof mode === "object") {
          await mode.gate;
          mode = mode.then;
        }
        if (mode === "none" || (mode === "audio" && constraints.video)) {
          throw new DOMException("Requested device not found", "NotFoundError");
        }
        const stream = new FakeStream(constraints.video ? [new FakeTrack("audio"), new FakeTrack("video")] : [new FakeTrack("audio")]);
        world.streams.push(stream);
        return stream as unknown as MediaStream;
      },
      createPeerConnection: (configuration) => {
        const connection = new FakePeerConnection(configuration);
        world.connections.push(connection);
        world.prepare(connection);
        return connection as unknown as RTCPeerConnection;
      },
      createMediaStream: () => new FakeStream() as unknown as MediaStream,
    },
  };
  return world;
}

export const flush = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};
