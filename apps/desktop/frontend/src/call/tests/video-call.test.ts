import { describe, expect, it } from "vitest";
import { callTexts } from "../call-state";
import { MAX_HELD_CANDIDATES, readSignal, VideoCall } from "../video-call";
import { fakeCallWorld, FakeStream, FakeTrack, flush, gate, type FakeCallWorld } from "./fake-webrtc";

const ice = (candidate: string, sdp_mid = "0", sdp_mline_index = 0) => ({ type: "ice", candidate, sdp_mid, sdp_mline_index }) as const;

function setup(configure: (world: FakeCallWorld) => void = () => {}) {
  const world = fakeCallWorld();
  configure(world);
  const call = new VideoCall(world.environment);
  const phases: string[] = [];
  call.subscribe((state) => {
    if (phases[phases.length - 1] !== state.phase) phases.push(state.phase);
  });
  return { world, call, phases };
}

// Every track handed out stopped, every connection closed.
function released(world: FakeCallWorld) {
  return world.streams.every((stream) => stream.getTracks().every((track) => (track as FakeTrack).stopped)) && world.connections.every((c) => c.closed);
}

async function callerInCall() {
  const parts = setup();
  await parts.call.start();
  parts.call.takeSignal({ type: "offer", sdp: "v=0 remote offer" });
  await flush();
  return parts;
}

async function calleeConnecting() {
  const parts = setup();
  parts.call.takeSignal({ type: "ring" });
  await parts.call.accept();
  await flush();
  return parts;
}

describe("video call: caller", () => {
  it("rings with camera and microphone, answers the offer with held-back candidates first, and hangs up cleanly", async () => {
    const { world, call, phases } = setup();
    await call.start();
    expect(call.state).toMatchObject({ phase: "calling", muted: false, cameraOff: false, error: null });
    expect(call.state.local).toBe(world.streams[0]);
    expect(world.constraints[0]).toEqual({
      video: { width: { ideal: 1280 }, height: { ideal: 720 } },
      audio: { echoCancellation: true, noiseSuppression: true },
    });
    expect(world.sent).toEqual([{ type: "ring" }]);
    // the callee's candidates overtake its offer
    call.takeSignal(ice("c1", "", 1));
    call.takeSignal(ice("c2"));
    call.takeSignal({ type: "offer", sdp: "v=0 remote offer" });
    await flush();
    const [connection] = world.connections;
    expect(connection.configuration).toEqual({ iceServers: [{ urls: "stun:stun.example:3478" }], bundlePolicy: "max-bundle" });
    expect(connection.remoteDescription).toEqual({ type: "offer", sdp: "v=0 remote offer" });
    expect(connection.candidates).toEqual([
      { candidate: "c1", sdpMid: null, sdpMLineIndex: 1 },
      { candidate: "c2", sdpMid: "0", sdpMLineIndex: 0 },
    ]);
    expect(connection.added.map((entry) => entry.track.kind)).toEqual(["audio", "video"]);
    expect(world.sent[1]).toEqual({ type: "answer", sdp: "v=0 answer" });
    // later candidates go straight in
    call.takeSignal(ice("c3"));
    await flush();
    expect(connection.candidates).toHaveLength(3);
    const remoteTrack = new FakeTrack("video");
    connection.emitTrack(remoteTrack, new FakeStream([remoteTrack]));
    connection.reach("connected");
    expect(call.state.phase).toBe("active");
    expect((call.state.remote as unknown as FakeStream).getTracks()).toEqual([remoteTrack]);
    await call.hangup();
    expect(call.state).toMatchObject({ phase: "ended", local: null, remote: null, error: null });
    expect(world.sent[world.sent.length - 1]).toEqual({ type: "hangup" });
    expect(released(world)).toBe(true);
    expect(phases).toEqual(["idle", "calling", "connecting", "active", "ended"]);
  });

  it.each([
    ["no camera", "audio", "calling", true, null, [{ type: "ring" }]],
    ["neither camera nor microphone", "none", "ended", false, callTexts.noMedia, []],
  ] as const)("%s: phase %s", async (_what, media, phase, cameraOff, error, sent) => {
    const { world, call } = setup((w) => (w.media = media));
    await call.start();
    expect(call.state).toMatchObject({ phase, cameraOff, error });
    expect(world.sent).toEqual(sent);
    if (media === "audio") expect(world.constraints[1]).toEqual({ video: false, audio: { echoCancellation: true, noiseSuppression: true } });
  });

  it("the callee's hangup while calling reads as declined; in other phases it just ends", async () => {
    const calling = setup();
    await calling.call.start();
    calling.call.takeSignal({ type: "hangup" });
    expect(calling.call.state).toMatchObject({ phase: "ended", error: callTexts.declined });
    expect(released(calling.world)).toBe(true);

    const active = await callerInCall();
    active.world.connections[0].reach("connected");
    active.call.takeSignal({ type: "hangup" });
    expect(active.call.state).toMatchObject({ phase: "ended", error: null });
    expect(active.world.sent.filter((s) => s.type === "hangup")).toEqual([]);
    expect(released(active.world)).toBe(true);
  });

  it("a new call after one that ended muted starts with the microphone live", async () => {
    const { world, call } = setup();
    await call.start();
    call.toggleMute();
    call.toggleCamera();
    expect(call.state).toMatchObject({ muted: true, cameraOff: true });
    expect(world.streams[0].getAudioTracks()[0].enabled).toBe(false);
    expect(world.streams[0].getVideoTracks()[0].enabled).toBe(false);
    await call.hangup();
    call.reset();
    expect(call.state.phase).toBe("idle");
    await call.start();
    expect(call.state).toMatchObject({ phase: "calling", muted: false, cameraOff: false });
    expect(world.streams[1].getTracks().every((track) => track.enabled)).toBe(true);
  });

  it("starting again during a call, or twice at once, rings once", async () => {
    const opening = gate();
    const { world, call } = setup((w) => (w.media = { gate: opening.promise, then: "both" }));
    const first = call.start();
    const second = call.start();
    opening.resolve();
    await Promise.all([first, second]);
    await call.start();
    expect(world.sent).toEqual([{ type: "ring" }]);
    expect(world.streams).toHaveLength(1);
  });
});

describe("video call: callee", () => {
  it("rings, offers on accept, sends its candidates and takes the answer", async () => {
    const { world, call } = await calleeConnecting();
    const [connection] = world.connections;
    expect(call.state.phase).toBe("connecting");
    expect(world.sent).toEqual([{ type: "offer", sdp: "v=0 offer" }]);
    connection.emitCandidate("cand-a", null, null);
    connection.emitCandidate("cand-b", "1", 1);
    connection.emitCandidate(null);
    expect(world.sent.slice(1)).toEqual([ice("cand-a", "", 0), ice("cand-b", "1", 1)]);
    call.takeSignal(ice("early"));
    call.takeSignal({ type: "answer", sdp: "v=0 remote answer" });
    await flush();
    expect(connection.remoteDescription).toEqual({ type: "answer", sdp: "v=0 remote answer" });
    expect(connection.candidates).toEqual([{ candidate: "early", sdpMid: "0", sdpMLineIndex: 0 }]);
    connection.reach("disconnected");
    expect(call.state).toMatchObject({ phase: "connecting", error: callTexts.interrupted });
    connection.reach("connected");
    expect(call.state).toMatchObject({ phase: "active", error: null });
    connection.reach("disconnected");
    expect(call.state).toMatchObject({ phase: "active", error: callTexts.interrupted });
    connection.reach("connected");
    expect(call.state.error).toBeNull();
  });

  it.each([
    ["an answer that cannot be set", (c: VideoCall, w: FakeCallWorld) => {
      w.connections[0].failing.setRemoteDescription = new Error("bad sdp");
      c.takeSignal({ type: "answer", sdp: "garbage" });
    }, callTexts.badAnswer, false],
    ["ICE failure", (_c: VideoCall, w: FakeCallWorld) => w.connections[0].reach("failed"), callTexts.iceFailed, false],
    ["the session's end", (c: VideoCall) => c.takeEvent({ kind: "closed", reason: "peer_request", detail: "" }), null, false],
    ["declining", (c: VideoCall) => void c.decline(), null, true],
  ] as const)("%s ends the call with %j; hangup sent: %s", async (_what, act, error, hangupSent) => {
    const { world, call } = await calleeConnecting();
    act(call, world);
    await flush();
    expect(call.state).toMatchObject({ phase: "ended", error, local: null, remote: null });
    expect(world.sent.some((s) => s.type === "hangup")).toBe(hangupSent);
    expect(released(world)).toBe(true);
  });

  it.each([
    ["with its own message", new Error("SDP kaputt"), "SDP kaputt"],
    ["without a message", { name: "x" }, callTexts.setupFailed],
  ])("a set-up failure %s sends hangup and shows it", async (_what, failure, text) => {
    const { world, call } = setup((w) => (w.prepare = (c) => (c.failing.createOffer = failure)));
    call.takeSignal({ type: "ring" });
    await call.accept();
    expect(call.state).toMatchObject({ phase: "ended", error: text });
    expect(world.sent).toEqual([{ type: "hangup" }]);
    expect(released(world)).toBe(true);
  });

  it("without ICE servers from the backend the connection has none; refused candidates are ignored", async () => {
    const { world, call } = setup((w) => {
      w.iceServers = "fail";
      w.prepare = (c) => (c.refuseCandidates = true);
    });
    call.takeSignal({ type: "ring" });
    await call.accept();
    expect(world.connections[0].configuration.iceServers).toEqual([]);
    call.takeSignal(ice("x"));
    call.takeSignal({ type: "answer", sdp: "v=0" });
    await flush();
    expect(call.state.phase).toBe("connecting");
  });

  it("the caller's hangup while ringing ends it without a message", () => {
    const { world, call } = setup();
    call.takeSignal({ type: "ring" });
    call.takeSignal({ type: "hangup" });
    expect(call.state).toMatchObject({ phase: "ended", error: null });
    expect(world.sent).toEqual([]);
  });
});

describe("video call: signals out of place", () => {
  it("ignores signals in phases not meant for them, and a repeated answer", async () => {
    const { world, call, phases } = setup();
    call.takeSignal({ type: "offer", sdp: "x" });
    call.takeSignal({ type: "answer", sdp: "x" });
    call.takeSignal({ type: "hangup" });
    call.takeSignal(ice("x"));
    await call.accept();
    await flush();
    expect(world.connections).toHaveLength(0);
    expect(phases).toEqual([]);

    const connecting = await calleeConnecting();
    connecting.call.takeSignal({ type: "ring" });
    connecting.call.takeSignal({ type: "offer", sdp: "x" });
    connecting.call.takeSignal({ type: "answer", sdp: "v=0 a" });
    await flush();
    connecting.call.takeSignal({ type: "answer", sdp: "v=0 again" });
    await flush();
    expect(connecting.world.connections).toHaveLength(1);
    expect(connecting.world.connections[0].remoteDescription?.sdp).toBe("v=0 a");
    expect(connecting.call.state).toMatchObject({ phase: "connecting", error: null });
  });

  it("tests the phase as it is now: two offers in one go build one connection", async () => {
    const { world, call } = setup();
    await call.start();
    call.takeSignal({ type: "offer", sdp: "one" });
    call.takeSignal({ type: "offer", sdp: "two" });
    await flush();
    expect(world.connections).toHaveLength(1);
    expect(world.sent.filter((s) => s.type === "answer")).toHaveLength(1);
  });

  it("holds back a bounded number of candidates", async () => {
    const { world, call } = setup();
    await call.start();
    for (let i = 0; i < MAX_HELD_CANDIDATES + 50; i++) call.takeSignal(ice(`c${i}`));
    call.takeSignal({ type: "offer", sdp: "v=0" });
    await flush(40);
    expect(world.connections[0].candidates).toHaveLength(MAX_HELD_CANDIDATES);
  });

  it.each([
    [null],
    ["ring"],
    [{ type: "offer" }],
    [{ type: "answer", sdp: 5 }],
    [{ type: "ice", candidate: "c", sdp_mid: "0" }],
    [{ type: "ice", candidate: "c", sdp_mid: "0", sdp_mline_index: -1 }],
    [{ type: "ice", candidate: "c", sdp_mid: null, sdp_mline_index: 0 }],
    [{ type: "ice", candidate: "c", sdp_mid: "0", sdp_mline_index: 1.5 }],
    [{ type: "dial" }],
  ])("reads %j as no signal", (value) => {
    expect(readSignal(value)).toBeNull();
  });
});

// The call ends while its set-up waits at each of its steps in turn: what the
// set-up built afterwards is released and nothing more goes out.
describe("video call: set-up racing the end", () => {
  const ends = [
    ["a hangup received", (c: VideoCall) => c.takeSignal({ type: "hangup" })],
    ["the session closing", (c: VideoCall) => c.takeEvent({ kind: "closed", reason: "network_lost", detail: "" })],
    ["an own hangup", (c: VideoCall) => void c.hangup()],
  ] as const;
  const calleeSteps = ["iceServers", "getUserMedia", "createOffer", "setLocalDescription"] as const;
  const callerSteps = ["iceServers", "setRemoteDescription", "createAnswer", "setLocalDescription"] as const;

  function holding(world: FakeCallWorld, step: string) {
    const held = gate();
    if (step === "iceServers") world.iceServers = held.promise.then(() => []);
    else if (step === "getUserMedia") world.media = { gate: held.promise, then: "both" };
    else world.prepare = (c) => (c.held[step as "createOffer"] = held.promise);
    return held;
  }

  for (const [endName, end] of ends) {
    it.each(calleeSteps)(`callee accepting, ${endName} while waiting for %s`, async (step) => {
      const { world, call } = setup();
      const held = holding(world, step);
      call.takeSignal({ type: "ring" });
      const accepting = call.accept();
      await flush();
      end(call);
      held.resolve();
      await accepting;
      await flush();
      expect(call.state).toMatchObject({ phase: "ended", local: null });
      expect(world.sent.filter((s) => s.type === "offer")).toEqual([]);
      expect(released(world)).toBe(true);
    });

    it.each(callerSteps)(`caller answering, ${endName} while waiting for %s`, async (step) => {
      const { world, call } = setup();
      await call.start();
      const held = holding(world, step);
      call.takeSignal({ type: "offer", sdp: "v=0" });
      await flush();
      end(call);
      held.resolve();
      await flush();
      expect(call.state).toMatchObject({ phase: "ended", local: null });
      expect(world.sent.filter((s) => s.type === "answer")).toEqual([]);
      expect(released(world)).toBe(true);
    });
  }

  it("media that arrive after the window went are stopped at once", async () => {
    const opening = gate();
    const { world, call } = setup((w) => (w.media = { gate: opening.promise, then: "both" }));
    const starting = call.start();
    call.dispose();
    opening.resolve();
    await starting;
    expect(world.sent).toEqual([]);
    expect(released(world)).toBe(true);
  });
});
