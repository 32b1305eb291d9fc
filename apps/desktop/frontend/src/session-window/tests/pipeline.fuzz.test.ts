import { describe, expect, it } from "vitest";
import { VideoPipeline } from "../video-pipeline";
import { fakeWebCodecs, packet, recordingCanvas } from "./fake-webcodecs";
import { random } from "../../test-support/random";

describe("frame stream from a peer", () => {
  // Whatever order, gaps, repeats, sizes and queue lengths the stream brings,
  // the decoder only ever gets the delta right after the chunk before it, or
  // a keyframe newer than that chunk or starting a new count, and nothing
  // throws.
  it.each([1, 2, 3, 0xbeef])("never hands the decoder a delta it cannot place or an older keyframe (seed %i)", async (seed) => {
    const next = random(seed);
    const codecs = fakeWebCodecs();
    const { canvas } = recordingCanvas(800, 600);
    const pipeline = new VideoPipeline(canvas, codecs.host);
    await pipeline.init();
    let sequence = Math.floor(next() * 1000);
    const faults: string[] = [];
    for (let round = 0; round < 5000 && faults.length < 5; round++) {
      const roll = next();
      if (roll < 0.7) sequence += 1;
      else if (roll < 0.8) sequence += 2 + Math.floor(next() * 5);
      else if (roll < 0.9) sequence -= Math.floor(next() * 4);
      else sequence = Math.floor(next() * 100);
      const decoder = codecs.current();
      decoder.decodeQueueSize = next() < 0.1 ? 7 + Math.floor(next() * 4) : Math.floor(next() * 4);
      if (next() < 0.01) decoder.fail("random failure");
      const frame = packet(Math.max(0, sequence), next() < 0.05, {
        width: Math.floor(next() * 4000),
        height: Math.floor(next() * 3000),
        cursor: next() < 0.5 ? { x: next(), y: next() } : null,
      });
      try {
        pipeline.push(frame);
      } catch (error) {
        faults.push(`round ${round}: ${String(error)}`);
      }
      const rect = pipeline.imageRect();
      if (![rect.x, rect.y, rect.w, rect.h].every(Number.isFinite)) faults.push(`round ${round}: rectangle ${JSON.stringify(rect)}`);
    }
    for (const decoder of codecs.decoders) {
      decoder.chunks.forEach((chunk, i) => {
        const before = decoder.chunks[i - 1];
        if (chunk.type === "key") {
          if (before && chunk.timestamp <= before.timestamp && chunk.timestamp !== 1000) faults.push(`keyframe ${chunk.timestamp / 1000} after ${before.timestamp / 1000}`);
          return;
        }
        if (!before || chunk.timestamp !== before.timestamp + 1000) faults.push(`delta ${chunk.timestamp / 1000} after ${before ? before.timestamp / 1000 : "nothing"}`);
      });
    }
    expect(faults).toEqual([]);
  });
});
