import { describe, expect, it } from "vitest";
import { throttle } from "../throttle";
import { CODEC_CANDIDATES, fitRect, VideoPipeline } from "../video-pipeline";
import { fakeWebCodecs, i420Planes, packet, recordingCanvas } from "./fake-webcodecs";

async function ready(options: Parameters<typeof fakeWebCodecs>[0] = {}, css = { w: 1000, h: 1000 }) {
  const codecs = fakeWebCodecs(options);
  const surface = recordingCanvas(css.w, css.h);
  const pipeline = new VideoPipeline(surface.canvas, codecs.host, { behindMs: 200 });
  const errors: string[] = [];
  let keyframeRequests = 0;
  pipeline.onError = (text) => errors.push(text);
  pipeline.onNeedKeyframe = () => keyframeRequests++;
  const ok = await pipeline.init();
  return { ...codecs, ...surface, pipeline, errors, ok, requests: () => keyframeRequests };
}

const decodedSequences = (decoder: { chunks: { timestamp: number }[] }) => decoder.chunks.map((c) => c.timestamp / 1000);

describe("decoder set-up", () => {
  it.each([
    ["every candidate", [...CODEC_CANDIDATES], "avc1.42E01E"],
    ["only Main and High", ["avc1.4D401E", "avc1.64001E"], "avc1.4D401E"],
    ["only High", ["avc1.64001E"], "avc1.64001E"],
  ])("takes the first supported codec with %s", async (_name, supported, chosen) => {
    const { ok, pipeline, current, contextOptions } = await ready({ supported });
    expect(ok).toBe(true);
    expect(pipeline.codec).toBe(chosen);
    // Annex B with in-band parameter sets: no description.
    expect(current().config).toEqual({ codec: chosen, optimizeForLatency: true });
    expect(contextOptions).toEqual([{ alpha: false }]);
  });

  it.each<[{ decoder?: boolean; supported?: string[] }, string]>([
    [{ decoder: false }, "WebCodecs (VideoDecoder) ist in dieser WebView nicht verfügbar."],
    [{ supported: [] }, "Kein H.264-Decoder verfügbar."],
  ])("reports %o and makes no decoder", async (options, text) => {
    const { ok, errors, decoders, asked } = await ready(options);
    expect(ok).toBe(false);
    expect(errors).toEqual([text]);
    expect(decoders).toEqual([]);
    if (options.decoder !== false) expect(asked).toEqual([...CODEC_CANDIDATES]);
  });
});

describe("push", () => {
  it("drops deltas before the first keyframe, asking for one each time, then decodes from the keyframe on", async () => {
    const { pipeline, current, requests } = await ready();
    pipeline.push(packet(1, false));
    pipeline.push(packet(2, false));
    expect(requests()).toBe(2);
    expect(current().chunks).toEqual([]);
    pipeline.push(packet(3, true));
    pipeline.push(packet(4, false));
    expect(current().chunks.map((c) => [c.type, c.timestamp])).toEqual([
      ["key", 3000],
      ["delta", 4000],
    ]);
    expect(requests()).toBe(2);
  });

  it("hands the access unit over as the received view, not a copy", async () => {
    const { pipeline, current } = await ready();
    const frame = packet(0, true);
    pipeline.push(frame);
    expect(current().chunks[0].data).toBe(frame.data);
  });

  it("drops a delta and every following one once more than six decodes have waited too long; a keyframe goes through", async () => {
    const { pipeline, current, requests, state } = await ready();
    pipeline.push(packet(0, true));
    current().decodeQueueSize = 6;
    pipeline.push(packet(1, false));
    // Seven waiting: the decoder may be behind, or working off a burst.
    current().decodeQueueSize = 7;
    pipeline.push(packet(2, false));
    state.now += 199;
    pipeline.push(packet(3, false));
    // Still seven 200 ms on: behind.
    state.now += 1;
    pipeline.push(packet(4, false, { width: 1280, height: 720, cursor: { x: 0.25, y: 0.75 } }));
    // The dropped packet still moved the pointer and set the picture size.
    expect(pipeline.cursor).toEqual({ x: 0.25, y: 0.75 });
    expect([pipeline.frameWidth, pipeline.frameHeight]).toEqual([1280, 720]);
    current().decodeQueueSize = 0;
    pipeline.push(packet(5, false));
    expect(requests()).toBe(2);
    current().decodeQueueSize = 9;
    pipeline.push(packet(6, true));
    pipeline.push(packet(7, false, { cursor: null }));
    expect(decodedSequences(current())).toEqual([0, 1, 2, 3, 6, 7]);
    expect(pipeline.cursor).toBeNull();
  });

  it("decodes a burst of queued frames handed over at once however long the decoder's queue grows", async () => {
    const { pipeline, current, requests } = await ready();
    pipeline.push(packet(1, true));
    for (let sequence = 2; sequence <= 9; sequence++) {
      current().decodeQueueSize = sequence - 1;
      pipeline.push(packet(sequence, false));
    }
    expect(decodedSequences(current())).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(requests()).toBe(0);
  });

  it("counts the time behind from when the queue first grew past six, afresh after it shrank", async () => {
    const { pipeline, current, requests, state } = await ready();
    pipeline.push(packet(1, true));
    current().decodeQueueSize = 8;
    pipeline.push(packet(2, false));
    state.now += 150;
    current().decodeQueueSize = 3;
    pipeline.push(packet(3, false));
    current().decodeQueueSize = 8;
    state.now += 150;
    pipeline.push(packet(4, false));
    state.now += 150;
    pipeline.push(packet(5, false));
    expect(decodedSequences(current())).toEqual([1, 2, 3, 4, 5]);
    expect(requests()).toBe(0);
  });

  // Frames lost between the peer and the window, or overtaken, leave the
  // decoder without the picture the next delta refers to; an overtaken
  // keyframe would put an older picture up.
  it.each([
    ["in order", "K0 D1 D2 D3", [0, 1, 2, 3], 0],
    ["a gap", "K0 D1 D3 D4 K5 D6", [0, 1, 5, 6], 2],
    ["two frames swapped", "K0 D2 D1 D3 K4", [0, 4], 3],
    ["a frame repeated", "K0 D1 D1 D2", [0, 1], 2],
    ["a late old frame", "K0 D1 D2 D1 D3", [0, 1, 2], 2],
    ["the peer's counter starting again at a keyframe", "K40 D41 K1 D2", [40, 41, 1, 2], 0],
    ["the peer's counter starting again after a lost frame", "K40 D41 D43 K1 D2", [40, 41, 1, 2], 1],
    ["a gap right after the keyframe", "K7 D9 D10 K11", [7, 11], 2],
    ["two keyframes swapped", "K1 D2 K4 K3 D5 K6 D7", [1, 2, 4, 6, 7], 2],
    ["a keyframe repeated", "K1 D2 K3 K3 D4", [1, 2, 3], 2],
    ["a late keyframe numbered 0, which is no new count", "K40 D41 K0 D1", [40, 41], 2],
  ])("with %s", async (_name, script, decoded, keyframeRequests) => {
    const { pipeline, current, requests } = await ready();
    for (const step of script.split(" ")) pipeline.push(packet(Number(step.slice(1)), step[0] === "K"));
    expect(decodedSequences(current())).toEqual(decoded);
    expect(requests()).toBe(keyframeRequests);
  });

  it.each([
    ["an older delta", "D1", false],
    ["a keyframe with the same number", "K2", false],
    ["a keyframe numbered 1, the peer's new count", "K1", true],
  ])("after K1 D2, %s takes the pointer and picture size only when it is decoded", async (_name, step, taken) => {
    const { pipeline, current } = await ready();
    pipeline.push(packet(1, true, { cursor: { x: 0.1, y: 0.1 } }));
    pipeline.push(packet(2, false, { cursor: { x: 0.2, y: 0.2 } }));
    pipeline.push(packet(Number(step.slice(1)), step[0] === "K", { cursor: { x: 0.9, y: 0.9 }, width: 640, height: 360 }));
    expect(decodedSequences(current())).toEqual(taken ? [1, 2, 1] : [1, 2]);
    expect(pipeline.cursor).toEqual(taken ? { x: 0.9, y: 0.9 } : { x: 0.2, y: 0.2 });
    expect([pipeline.frameWidth, pipeline.frameHeight]).toEqual(taken ? [640, 360] : [1920, 1080]);
  });

  it("ignores packets while no configured decoder exists", async () => {
    const { pipeline, current, requests } = await ready();
    current().state = "unconfigured";
    pipeline.push(packet(0, true));
    pipeline.destroy();
    pipeline.push(packet(1, true));
    expect(current().chunks).toEqual([]);
    expect(requests()).toBe(0);
  });

  it("after a decode that throws reports it and waits for a keyframe", async () => {
    const { pipeline, current, errors, requests } = await ready();
    pipeline.push(packet(0, true));
    current().throwOnDecode = "bad chunk";
    pipeline.push(packet(1, false));
    current().throwOnDecode = null;
    pipeline.push(packet(2, false));
    pipeline.push(packet(3, true));
    expect(errors).toEqual(["decode: bad chunk"]);
    expect(decodedSequences(current())).toEqual([0, 3]);
    expect(requests()).toBe(2);
  });
});

describe("decoder errors", () => {
  it("replace the decoder, report the error and restart at a keyframe", async () => {
    const { pipeline, decoders, errors, requests } = await ready();
    pipeline.push(packet(0, true));
    decoders[0].fail("corrupt stream");
    expect(errors).toEqual(["Decoder: corrupt stream"]);
    expect(decoders).toHaveLength(2);
    expect(decoders[0].state).toBe("closed");
    expect(decoders[1].config).toEqual({ codec: "avc1.42E01E", optimizeForLatency: true });
    expect(requests()).toBe(1);
    pipeline.push(packet(1, false));
    pipeline.push(packet(2, true));
    expect(decodedSequences(decoders[1])).toEqual([2]);
    // The replaced decoder's late error changes nothing.
    decoders[0].fail("late");
    expect(decoders).toHaveLength(2);
    expect(errors).toHaveLength(1);
  });
});

// Lets the copies of the planes settle.
const settle = () => new Promise((resolve) => setTimeout(resolve));

describe("present and draw", () => {
  it("copies each picture's planes and closes it at once, keeps the newest copy and schedules one animation frame", async () => {
    const { pipeline, current, i420, scheduledFrames, runFrames, painted } = await ready();
    const planes = i420Planes(1920, 1080);
    pipeline.push(packet(1, true));
    const first = i420(1920, 1080, planes);
    const second = i420(1920, 1080, planes);
    current().emit(first);
    current().emit(second);
    await settle();
    expect([first.closed, second.closed]).toEqual([true, true]);
    expect(scheduledFrames()).toBe(1);
    runFrames();
    expect(painted.filter((p) => p.op === "putImageData")).toHaveLength(1);
    expect(pipeline.raf).toBe(0);
    current().emit(i420(1920, 1080, planes));
    await settle();
    expect(scheduledFrames()).toBe(1);
    pipeline.destroy();
    expect(scheduledFrames()).toBe(0);
    expect(current().state).toBe("closed");
    const late = i420(1920, 1080, planes);
    current().emit(late);
    expect(late.closed).toBe(true);
  });

  it("letterboxes 1920×1080 in 1000×1000 on whole device pixels and draws the pointer at its fixed size", async () => {
    const { pipeline, current, i420, runFrames, painted, canvas, state } = await ready({ pixelRatio: 1.5 });
    pipeline.push(packet(0, true, { cursor: { x: 0.5, y: 0.5 } }));
    expect(pipeline.imageRect()).toEqual({ x: 0, y: 218.75, w: 1000, h: 562.5 });
    current().emit(i420(1920, 1080, i420Planes(1920, 1080)));
    await settle();
    runFrames();
    expect([canvas.width, canvas.height]).toEqual([1500, 1500]);
    expect(painted[0]).toEqual({ op: "fillRect", args: [0, 0, 1500, 1500], style: "#05060A" });
    // The picture's 328.125 .. 1171.875 device rows, on whole ones.
    expect(painted[1].op).toBe("putImageData");
    const [image, x, y] = painted[1].args as [ImageData, number, number];
    expect([x, y, image.width, image.height]).toEqual([0, 328, 1500, 844]);
    const points = painted.filter((p) => p.op === "moveTo" || p.op === "lineTo").map((p) => p.args as number[]);
    const ys = points.map(([, py]) => py);
    const xs = points.map(([px]) => px);
    // Tip on the pointer's point: (500, 500) CSS = (750, 750) device pixels.
    expect(points[0]).toEqual([750, 750]);
    expect(Math.max(...ys) - Math.min(...ys)).toBe(27);
    expect(Math.max(...xs) - Math.min(...xs)).toBeCloseTo(17.25);
    expect(painted.find((p) => p.op === "fill")?.style).toBe("#F2F4F7");
    expect(painted.find((p) => p.op === "stroke")).toEqual({ op: "stroke", args: [1.2 * 1.5], style: "#05060A" });
    // Resized only when the backing size changes.
    state.pixelRatio = 1;
    painted.length = 0;
    current().emit(i420(1920, 1080, i420Planes(1920, 1080)));
    await settle();
    runFrames();
    expect([canvas.width, canvas.height]).toEqual([1000, 1000]);
  });

  it("draws no pointer for a packet without one", async () => {
    const { pipeline, current, i420, runFrames, painted } = await ready();
    pipeline.push(packet(0, true, { cursor: { x: 0.5, y: 0.5 } }));
    pipeline.push(packet(1, false, { cursor: null }));
    current().emit(i420(1920, 1080, i420Planes(1920, 1080)));
    await settle();
    runFrames();
    expect(painted.some((p) => p.op === "moveTo")).toBe(false);
  });

  it("where the webview cannot convert, draws each picture whole as it is and closes it once drawn", async () => {
    const { pipeline, current, i420, runFrames, painted } = await ready({ converter: false });
    pipeline.push(packet(0, true));
    const first = i420(1920, 1080, i420Planes(1920, 1080));
    const second = i420(1920, 1080, i420Planes(1920, 1080));
    current().emit(first);
    current().emit(second);
    expect([first.closed, second.closed]).toEqual([true, false]);
    runFrames();
    expect(second.closed).toBe(true);
    expect(painted.map((p) => p.op)).toEqual(["fillRect", "drawImage"]);
    expect(painted[1].args.slice(1)).toEqual([0, 218.75, 1000, 562.5]);
  });
});

describe("redrawing only what changed", () => {
  // A 1920×1080 session shown at 2/3 in a 1280×800 canvas, as the
  // glass-to-glass bench has it: the picture's rows land at 40 + row × 2/3.
  async function shown() {
    const env = await ready({}, { w: 1280, h: 800 });
    const planes = i420Planes(1920, 1080);
    let sequence = 0;
    const show = async (cursor: { x: number; y: number } | null = null) => {
      env.pipeline.push(packet(++sequence, sequence === 1, { cursor }));
      const picture = env.i420(1920, 1080, planes);
      env.current().emit(picture);
      await settle();
      env.painted.length = 0;
      env.runFrames();
      return picture;
    };
    const touchRow = (row: number, column = 700) => (planes.bytes[row * 1920 + column] ^= 0xff);
    const puts = () =>
      env.painted.filter((p) => p.op === "putImageData").map((p) => (p.args as number[]).slice(1));
    return { ...env, planes, show, touchRow, puts };
  }

  it("puts only the band a typed glyph reaches on the canvas, converted from the picture's pixels", async () => {
    const { show, touchRow, painted, puts } = await shown();
    await show();
    expect(painted[0]).toEqual({ op: "fillRect", args: [0, 0, 1280, 800], style: "#05060A" });
    for (let row = 600; row < 620; row++) touchRow(row);
    const picture = await show();
    // Rows 600..620 of column 700 land at 440..453.3 of the canvas and column
    // 466.7; the filter reaches a little further each way.
    expect(painted.map((p) => p.op)).toEqual(["putImageData"]);
    const [[x, y, dx, dy, dw, dh]] = puts();
    expect([x, y]).toEqual([0, 40]);
    expect(dy + y).toBeLessThanOrEqual(440);
    expect(dy + y + dh).toBeGreaterThanOrEqual(454);
    expect(dy + y + dh).toBeLessThanOrEqual(460);
    expect(dx).toBeLessThanOrEqual(466);
    expect(dx + dw).toBeGreaterThanOrEqual(468);
    expect(dx + dw).toBeLessThanOrEqual(474);
    expect(picture.closed).toBe(true);
  });

  it("paints nothing for a picture equal to the one shown", async () => {
    const { show, painted } = await shown();
    await show();
    await show();
    await show();
    expect(painted).toEqual([]);
  });

  it("repaints where the pointer was and where it is, and draws it once", async () => {
    const { show, painted, puts } = await shown();
    await show({ x: 0.5, y: 0.5 });
    await show({ x: 0.5, y: 0.5 });
    await show({ x: 0.5, y: 0.75 });
    // The tip was at (640, 400) and is at (640, 580); the arrow reaches 2
    // above and left of it, 20 below and 14 right. The picture starts at row 40.
    expect(puts()).toEqual([
      [0, 40, 638, 358, 16, 22],
      [0, 40, 638, 538, 16, 22],
    ]);
    expect(painted.filter((p) => p.op === "fill")).toHaveLength(1);
    expect(painted.filter((p) => p.op === "moveTo")[0].args).toEqual([640, 580]);
  });

  it("repaints the pointer's area when a change crosses it, so the pointer is drawn over fresh pixels", async () => {
    const { show, touchRow, painted } = await shown();
    await show({ x: 0.5, y: 0.5 });
    await show({ x: 0.5, y: 0.5 });
    touchRow(540, 960); // lands at (640, 400), the pointer's tip
    await show({ x: 0.5, y: 0.5 });
    expect(painted.filter((p) => p.op === "putImageData").length).toBeGreaterThanOrEqual(1);
    expect(painted.filter((p) => p.op === "fill")).toHaveLength(1);
    const lastPut = painted.map((p) => p.op).lastIndexOf("putImageData");
    expect(painted.findIndex((p) => p.op === "fill")).toBeGreaterThan(lastPut);
  });

  it("repaints letterbox where the old pointer stood over the bars", async () => {
    const { show, painted } = await shown();
    await show({ x: 0.5, y: 0 });
    await show({ x: 0.5, y: 0.5 });
    // The old tip at (640, 40): its reach goes 2 rows up into the bar above.
    expect(painted[0]).toEqual({ op: "fillRect", args: [638, 38, 16, 22], style: "#05060A" });
    expect(painted[1]).toEqual({ op: "putImageData", args: [expect.anything(), 0, 40, 638, 0, 16, 20] });
  });

  it.each([
    ["the canvas is resized", (env: Awaited<ReturnType<typeof shown>>) => env.resize(1000, 800)],
    ["the device pixel ratio changes", (env: Awaited<ReturnType<typeof shown>>) => (env.state.pixelRatio = 2)],
  ])("draws the whole picture again when %s", async (_name, change) => {
    const env = await shown();
    await env.show();
    await env.show();
    change(env);
    await env.show();
    expect(env.painted[0].op).toBe("fillRect");
    expect(env.painted[0].args.slice(0, 2)).toEqual([0, 0]);
    expect(env.painted[1].op).toBe("putImageData");
    expect(env.painted[1].args).toHaveLength(3);
  });

  it("draws a picture whose planes cannot be copied as the webview draws it, and the next one whole", async () => {
    const { show, pipeline, current, i420, planes, painted, runFrames } = await shown();
    await show();
    pipeline.push(packet(2, false));
    const picture = i420(1920, 1080, planes, "rejects");
    current().emit(picture);
    await settle();
    painted.length = 0;
    runFrames();
    expect(painted.map((p) => p.op)).toEqual(["fillRect", "drawImage"]);
    expect(picture.closed).toBe(true);
    pipeline.push(packet(3, false));
    current().emit(i420(1920, 1080, planes));
    await settle();
    painted.length = 0;
    runFrames();
    expect(painted.map((p) => p.op)).toEqual(["fillRect", "putImageData"]);
  });

  it("closes a picture being copied when the pipeline goes, and draws nothing after", async () => {
    const { pipeline, current, i420, planes, scheduledFrames } = await shown();
    pipeline.push(packet(1, true));
    const picture = i420(1920, 1080, planes);
    current().emit(picture);
    pipeline.destroy();
    await settle();
    expect(picture.closed).toBe(true);
    expect(scheduledFrames()).toBe(0);
  });
});

describe("picture rectangle", () => {
  it.each([
    ["before the first packet: the whole canvas", [800, 600, 0, 0], { x: 0, y: 0, w: 800, h: 600 }],
    ["bars above and below", [1000, 1000, 1920, 1080], { x: 0, y: 218.75, w: 1000, h: 562.5 }],
    ["bars left and right", [1000, 400, 800, 600], { x: (1000 - 400 * (800 / 600)) / 2, y: 0, w: 400 * (800 / 600), h: 400 }],
    ["scaled up", [1280, 800, 640, 400], { x: 0, y: 0, w: 1280, h: 800 }],
  ] as const)("%s", (_name, [cw, ch, fw, fh], rect) => {
    const got = fitRect(cw, ch, fw, fh);
    for (const key of ["x", "y", "w", "h"] as const) expect(got[key]).toBeCloseTo(rect[key], 9);
  });
});

describe("throttle", () => {
  it("lets a call through only when the interval has passed since the last one that went through", () => {
    let t = 0;
    const passed: number[] = [];
    const call = throttle(() => passed.push(t), 500, () => t);
    for (t of [1000, 1100, 1499, 1500, 1501, 1999, 2000, 5000]) call();
    expect(passed).toEqual([1000, 1500, 2000, 5000]);
  });
});
