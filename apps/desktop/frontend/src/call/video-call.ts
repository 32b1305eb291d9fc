import type { CallSignal, SessionEvent } from "../client/types";
import {
  callTexts,
  cameraConstraints,
  type CallEnvironment,
  type CallPhase,
  type CallState,
  idleCall,
  microphoneConstraints,
} from "./call-state";

// Remote candidates held back before the remote description exists. A peer
// that floods them past this many loses the rest; a real call needs a dozen.
export const MAX_HELD_CANDIDATES = 256;

// Thrown inside a set-up that finds its call ended meanwhile.
class CallEnded extends Error {}

function messageOf(failure: unknown): string {
  const message = failure instanceof Error ? failure.message : (failure as { message?: unknown } | null)?.message;
  return typeof message === "string" && message !== "" ? message : callTexts.setupFailed;
}

function stopTracks(stream: MediaStream | null) {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

// A peer's signal as the call reads it: anything of another shape is no
// signal at all.
export function readSignal(value: unknown): CallSignal | null {
  if (typeof value !== "object" || value === null) return null;
  const signal = value as Record<string, unknown>;
  switch (signal.type) {
    case "ring":
    case "hangup":
      return { type: signal.type };
    case "offer":
    case "answer":
      return typeof signal.sdp === "string" ? { type: signal.type, sdp: signal.sdp } : null;
    case "ice":
      return typeof signal.candidate === "string" &&
        typeof signal.sdp_mid === "string" &&
        Number.isInteger(signal.sdp_mline_index) &&
        (signal.sdp_mline_index as number) >= 0
        ? { type: "ice", candidate: signal.candidate, sdp_mid: signal.sdp_mid, sdp_mline_index: signal.sdp_mline_index as number }
        : null;
    default:
      return null;
  }
}

// The logic of the call on one session. The phase is kept beside the shown
// state and changes at the instant it is set, so every handler tests where
// the call stands now, even between the steps of a set-up that waits on the
// backend or the webview.
export class VideoCall {
  private current: CallState = idleCall;
  private phase: CallPhase = "idle";
  private connection: RTCPeerConnection | null = null;
  private media: MediaStream | null = null;
  private held: RTCIceCandidateInit[] = [];
  // Counts the calls begun and ended; a set-up that sees another value after
  // one of its waits belongs to a call that is over.
  private attempt = 0;
  private starting = false;
  private disposed = false;
  private readonly listeners = new Set<(state: CallState) => void>();

  constructor(private readonly environment: CallEnvironment) {}

  get state(): CallState {
    return this.current;
  }

  subscribe(listener: (state: CallState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // ---- the user's operations

  async start(): Promise<void> {
    if ((this.phase !== "idle" && this.phase !== "ended") || this.starting || this.disposed) return;
    this.starting = true;
    const attempt = ++this.attempt;
    this.update({ error: null, remote: null });
    try {
      await this.localMedia(attempt);
    } catch (failure) {
      if (!(failure instanceof CallEnded)) this.endWith(callTexts.noMedia);
      return;
    } finally {
      this.starting = false;
    }
    this.setPhase("calling");
    this.send({ type: "ring" });
  }

  async accept(): Promise<void> {
    if (this.phase !== "ringing") return;
    this.setPhase("connecting");
    const attempt = this.attempt;
    await this.setUp(attempt, async (connection) => {
      const offer = await connection.createOffer();
      this.check(attempt);
      await connection.setLocalDescription(offer);
      this.check(attempt);
      this.send({ type: "offer", sdp: connection.localDescription?.sdp ?? offer.sdp ?? "" });
    });
  }

  decline(): Promise<void> {
    return this.hangup();
  }

  // The call ends here at once; the peer is told after.
  async hangup(): Promise<void> {
    if (this.phase === "idle") return;
    this.clean();
    this.update({ error: null });
    this.setPhase("ended");
    await this.send({ type: "hangup" });
  }

  toggleMute() {
    const muted = !this.current.muted;
    for (const track of this.media?.getAudioTracks() ?? []) track.enabled = !muted;
    this.update({ muted });
  }

  toggleCamera() {
    const cameraOff = !this.current.cameraOff;
    for (const track of this.media?.getVideoTracks() ?? []) track.enabled = !cameraOff;
    this.update({ cameraOff });
  }

  reset() {
    if (this.phase !== "ended") return;
    this.update({ error: null });
    this.setPhase("idle");
  }

  // The window or host goes: everything is released, nothing is sent, and
  // nothing more is reported.
  dispose() {
    this.clean();
    this.disposed = true;
    this.listeners.clear();
  }

  // ---- what arrives from the session

  takeEvent(event: SessionEvent) {
    if (typeof event !== "object" || event === null) return;
    if (event.kind === "call_signal") this.takeSignal(event.signal);
    else if (event.kind === "closed") this.sessionClosed();
  }

  takeSignal(value: unknown) {
    const signal = readSignal(value);
    if (!signal || this.disposed) return;
    switch (signal.type) {
      case "ring":
        if (this.phase !== "idle" && this.phase !== "ended") return;
        this.attempt++;
        this.update({ error: null, remote: null });
        this.setPhase("ringing");
        return;
      case "offer":
        if (this.phase === "calling") void this.answerOffer(signal.sdp);
        return;
      case "answer":
        if (this.phase === "connecting" && this.connection) void this.takeAnswer(this.connection, signal.sdp);
        return;
      case "ice":
        this.takeCandidate({
          candidate: signal.candidate,
          sdpMid: signal.sdp_mid === "" ? null : signal.sdp_mid,
          sdpMLineIndex: signal.sdp_mline_index,
        });
        return;
      case "hangup": {
        if (this.phase === "idle") return;
        const declined = this.phase === "calling";
        this.clean();
        this.update({ error: declined ? callTexts.declined : null });
        this.setPhase("ended");
        return;
      }
    }
  }

  sessionClosed() {
    // A call being started when the session goes is abandoned too.
    this.clean();
    if (this.phase === "idle" || this.disposed) return;
    this.update({ error: null });
    this.setPhase("ended");
  }

  // ---- steps

  private async answerOffer(sdp: string) {
    this.setPhase("connecting");
    const attempt = this.attempt;
    await this.setUp(attempt, async (connection) => {
      await connection.setRemoteDescription({ type: "offer", sdp });
      this.check(attempt);
      await this.addHeldCandidates(connection);
      this.check(attempt);
      const answer = await connection.createAnswer();
      this.check(attempt);
      await connection.setLocalDescription(answer);
      this.check(attempt);
      this.send({ type: "answer", sdp: connection.localDescription?.sdp ?? answer.sdp ?? "" });
    });
  }

  private async takeAnswer(connection: RTCPeerConnection, sdp: string) {
    // The one answer the offer waits for; a repeated one would fail and end
    // a call that is working.
    if (connection.signalingState !== "have-local-offer") return;
    const attempt = this.attempt;
    try {
      await connection.setRemoteDescription({ type: "answer", sdp });
      if (attempt !== this.attempt) return;
      await this.addHeldCandidates(connection);
    } catch {
      if (attempt === this.attempt) this.endWith(callTexts.badAnswer);
    }
  }

  private takeCandidate(candidate: RTCIceCandidateInit) {
    // Candidates belong to a call under way; between calls there is none.
    if (this.phase === "idle" || this.phase === "ended") return;
    const connection = this.connection;
    if (connection?.remoteDescription) {
      connection.addIceCandidate(candidate).catch(() => {});
    } else if (this.held.length < MAX_HELD_CANDIDATES) {
      this.held.push(candidate);
    }
  }

  private async addHeldCandidates(connection: RTCPeerConnection) {
    const held = this.held;
    this.held = [];
    for (const candidate of held) {
      try {
        await connection.addIceCandidate(candidate);
      } catch {
        // a candidate the connection refuses is left out
      }
    }
  }

  // Builds the call's peer connection and runs `negotiate` on it. A failure
  // ends the call and tells the peer; a call that ended meanwhile has its new
  // connection and media released here rather than left open.
  private async setUp(attempt: number, negotiate: (connection: RTCPeerConnection) => Promise<void>) {
    try {
      const connection = await this.buildConnection(attempt);
      await negotiate(connection);
    } catch (failure) {
      // What the set-up built was released where it found the call over,
      // or by the clean-up that ended it.
      if (failure instanceof CallEnded || attempt !== this.attempt) return;
      this.send({ type: "hangup" });
      this.endWith(messageOf(failure));
    }
  }

  private async buildConnection(attempt: number): Promise<RTCPeerConnection> {
    let iceServers: RTCIceServer[] = [];
    try {
      iceServers = await this.environment.iceServers();
    } catch {
      // the call is tried with host candidates and whatever the peer offers
    }
    this.check(attempt);
    const connection = this.environment.createPeerConnection({ iceServers, bundlePolicy: "max-bundle" });
    try {
      const remote = this.environment.createMediaStream();
      connection.ontrack = (event) => {
        if (this.connection !== connection) return;
        const stream = event.streams[0];
        for (const track of stream ? stream.getTracks() : [event.track]) {
          if (!remote.getTracks().includes(track)) remote.addTrack(track);
        }
        this.update({ remote });
      };
      connection.onicecandidate = (event) => {
        if (this.connection !== connection || !event.candidate) return;
        this.send({
          type: "ice",
          candidate: event.candidate.candidate,
          sdp_mid: event.candidate.sdpMid ?? "",
          sdp_mline_index: event.candidate.sdpMLineIndex ?? 0,
        });
      };
      connection.onconnectionstatechange = () => {
        if (this.connection !== connection) return;
        this.connectionState(connection.connectionState);
      };
      const media = await this.localMedia(attempt);
      for (const track of media.getTracks()) connection.addTrack(track, media);
      this.check(attempt);
      this.connection = connection;
      return connection;
    } catch (failure) {
      connection.close();
      throw failure;
    }
  }

  private connectionState(state: RTCPeerConnectionState) {
    if (this.phase !== "connecting" && this.phase !== "active") return;
    if (state === "connected") {
      if (this.current.error === callTexts.interrupted) this.update({ error: null });
      this.setPhase("active");
    } else if (state === "disconnected") {
      this.update({ error: callTexts.interrupted });
    } else if (state === "failed") {
      this.endWith(callTexts.iceFailed);
    }
  }

  // Camera and microphone once per call, the microphone alone when the
  // camera cannot be had.
  private async localMedia(attempt: number): Promise<MediaStream> {
    if (this.media) return this.media;
    let stream: MediaStream;
    try {
      stream = await this.environment.getUserMedia(cameraConstraints);
    } catch {
      this.check(attempt);
      stream = await this.environment.getUserMedia(microphoneConstraints);
    }
    if (attempt !== this.attempt || this.disposed) {
      stopTracks(stream);
      throw new CallEnded();
    }
    if (this.media) {
      // another step of this call got there first
      stopTracks(stream);
      return this.media;
    }
    this.media = stream;
    this.update({ local: stream, muted: false, cameraOff: stream.getVideoTracks().length === 0 });
    return stream;
  }

  private check(attempt: number) {
    if (attempt !== this.attempt || this.disposed) throw new CallEnded();
  }

  private endWith(message: string) {
    this.clean();
    this.update({ error: message });
    this.setPhase("ended");
  }

  // Everything a call holds, released; the next call starts from here.
  private clean() {
    this.attempt++;
    this.connection?.close();
    this.connection = null;
    stopTracks(this.media);
    this.media = null;
    this.held = [];
    if (!this.disposed) this.update({ local: null, remote: null, error: null });
  }

  private send(signal: CallSignal): Promise<void> {
    return this.environment.send(signal).catch(() => {});
  }

  private setPhase(phase: CallPhase) {
    this.phase = phase;
    this.update({ phase });
  }

  private update(change: Partial<CallState>) {
    if (this.disposed) return;
    this.current = { ...this.current, ...change };
    for (const listener of this.listeners) listener(this.current);
  }
}
