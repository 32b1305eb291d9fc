import { describe, expect, it } from "vitest";
import { random } from "../../test-support/random";
import { VideoCall } from "../video-call";
import { fakeCallWorld, type FakeTrack, flush } from "./fake-webrtc";

// What a peer might send, well-formed or not, mixed with the user's own
// operations and the connection's reports.
function pick<T>(next: () => number, items: readonly T[]): T {
  return items[Math.floor(next() * items.length)];
}

const shapes = [
  () => ({ type: "ring" }),
  () => ({ type: "hangup" }),
  () => ({ type: "offer", sdp: "v=0 o" }),
  () => ({ type: "answer", sdp: "v=0 a" }),
  () => ({ type: "ice", candidate: "c", sdp_mid: "0", sdp_mline_index: 0 }),
  () => ({ type: "ice", candidate: 1, sdp_mid: {}, sdp_mline_index: "x" }),
  () => ({ type: "offer" }),
  () => ({ type: "answer", sdp: null }),
  () => ({ type: 7 }),
  () => null,
  () => "hangup",
  () => [],
] as const;

describe("call signals from a stranger", () => {
  it("any sequence of signals, operations and connection states leaves nothing open after the end", async () => {
    const faults: string[] = [];
    for (let seed = 1; seed <= 150 && faults.length < 3; seed++) {
      const next = random(seed);
      const world = fakeCallWorld();
      world.media = pick(next, ["both", "audio", "none"] as const);
      world.prepare = (connection) => {
        if (next() < 0.1) connection.failing.setRemoteDescription = new Error("bad");
        if (next() < 0.1) connection.refuseCandidates = true;
      };
      const call = new VideoCall(world.environment);
      try {
        for (let step = 0; step < 40; step++) {
          const roll = next();
          if (roll < 0.5) call.takeSignal(pick(next, shapes)());
          else if (roll < 0.6) void call.start();
          else if (roll < 0.7) void call.accept();
          else if (roll < 0.75) void call.hangup();
          else if (roll < 0.8) call.reset();
          else if (roll < 0.85) call.toggleMute();
          else if (roll < 0.9) call.takeEvent({ kind: "closed", reason: "error", detail: "" });
          else {
            const connection = world.connections[world.connections.length - 1];
            connection?.reach(pick(next, ["connected", "disconnected", "failed"] as const));
            connection?.emitCandidate(next() < 0.5 ? "local" : null);
          }
          if (next() < 0.5) await flush(3);
        }
        await flush();
        const phase = call.state.phase;
        const open = world.connections.filter((c) => !c.closed).length;
        if (open > 1) faults.push(`seed ${seed}: ${open} connections open at once`);
        if ((phase === "idle" || phase === "ended") && (open > 0 || call.state.local !== null))
          faults.push(`seed ${seed}: ${phase} but a connection or media still held`);
        call.dispose();
        const tracks = world.streams.flatMap((stream) => stream.getTracks() as unknown as FakeTrack[]);
        if (tracks.some((track) => !track.stopped) || world.connections.some((c) => !c.closed))
          faults.push(`seed ${seed}: tracks or connections left open after the end`);
      } catch (error) {
        faults.push(`seed ${seed}: ${String(error)}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
