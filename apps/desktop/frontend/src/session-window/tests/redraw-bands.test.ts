import { describe, expect, it } from "vitest";
import type { Area } from "../changed-rows";
import { BAND_MERGE_GAP, redrawBands, type Placement } from "../redraw-bands";

// The picture pixels along one axis that a canvas pixel's bilinear filter
// reads: the two around where its centre lands.
function footprint(pixel: number, origin: number, scale: number, size: number): [number, number] {
  const centre = (pixel + 0.5 - origin) / scale - 0.5;
  const low = Math.max(0, Math.min(size - 1, Math.floor(centre)));
  return [low, Math.min(size - 1, low + 1)];
}

// Checks along one axis: every canvas pixel that reads the change lies in a
// band, and reads only its crop, away from the crop's edges unless they are
// the picture's.
function checkAxis(
  bands: { from: number; to: number; cropFrom: number; cropTo: number }[],
  change: [number, number],
  origin: number,
  length: number,
  size: number,
  canvas: number,
) {
  const scale = length / size;
  for (let pixel = 0; pixel < canvas; pixel++) {
    if (pixel < origin - 1 || pixel > origin + length) continue;
    const [low, high] = footprint(pixel, origin, scale, size);
    const reads = low < change[1] && change[0] <= high;
    const band = bands.find((b) => b.from <= pixel && pixel < b.to);
    if (reads) expect(band, `pixel ${pixel} reads ${low}..${high}`).toBeDefined();
    if (!band) continue;
    expect(low).toBeGreaterThanOrEqual(band.cropFrom);
    expect(high).toBeLessThan(band.cropTo);
    if (band.cropFrom > 0) expect(origin + band.cropFrom * scale).toBeLessThanOrEqual(band.from - 1);
    if (band.cropTo < size) expect(origin + band.cropTo * scale).toBeGreaterThanOrEqual(band.to + 1);
  }
}

describe("redraw bands", () => {
  // Placements as the session window has them: 1080p shown at 2/3, at 1:1,
  // enlarged, with bars.
  it.each<[string, Placement, number, number, number, number]>([
    ["1080p at two thirds", { x: 0, y: 40, w: 1280, h: 720 }, 1920, 1080, 1280, 800],
    ["1:1", { x: 0, y: 0, w: 1920, h: 1080 }, 1920, 1080, 1920, 1080],
    ["enlarged, with bars", { x: 12.25, y: 37.5, w: 2880.5, h: 1620.25 }, 1920, 1080, 2905, 1700],
    ["small picture in bars", { x: 0, y: 218.75, w: 1000, h: 562.5 }, 1920, 1080, 1000, 1000],
  ])("%s: every canvas pixel that reads a change is in a band, and its crop holds what it reads", (_n, placement, width, height, canvasWidth, canvasHeight) => {
    const changes: Area[] = [
      { top: 0, bottom: 1, left: 0, right: 1 },
      { top: 500, bottom: 520, left: 700, right: 712 },
      { top: 1079, bottom: 1080, left: 1919, right: 1920 },
      { top: 333, bottom: 334, left: 1001, right: 1002 },
    ];
    for (const change of changes) {
      const bands = redrawBands([change], [], placement, width, height, canvasWidth, canvasHeight);
      expect(bands).toHaveLength(1);
      const [{ canvas, source }] = bands;
      expect(source).not.toBeNull();
      checkAxis([{ from: canvas.top, to: canvas.bottom, cropFrom: source!.top, cropTo: source!.bottom }],
        [change.top, change.bottom], placement.y, placement.h, height, canvasHeight);
      checkAxis([{ from: canvas.left, to: canvas.right, cropFrom: source!.left, cropTo: source!.right }],
        [change.left, change.right], placement.x, placement.w, width, canvasWidth);
      for (const v of [canvas.top, canvas.bottom, canvas.left, canvas.right]) expect(Number.isInteger(v)).toBe(true);
      for (const v of [source!.top, source!.bottom, source!.left, source!.right]) expect(v % 2).toBe(0);
      expect(canvas.top).toBeGreaterThanOrEqual(0);
      expect(canvas.left).toBeGreaterThanOrEqual(0);
      expect(canvas.bottom).toBeLessThanOrEqual(canvasHeight);
      expect(canvas.right).toBeLessThanOrEqual(canvasWidth);
    }
  });

  const at = (top: number, bottom: number, left = 0, right = 10): Area => ({ top, bottom, left, right });
  const spans = (bands: ReturnType<typeof redrawBands>) => bands.map(({ canvas: c }) => [c.top, c.bottom, c.left, c.right]);

  it("merges areas closer than the gap into their bounding box and keeps farther ones apart", () => {
    const placement = { x: 0, y: 0, w: 1000, h: 1000 };
    const near = redrawBands([at(100, 110, 5, 9), at(110 + BAND_MERGE_GAP, 150 + BAND_MERGE_GAP, 600, 620)], [], placement, 1000, 1000, 1000, 1000);
    expect(spans(near)).toEqual([[99, 151 + BAND_MERGE_GAP, 4, 621]]);
    const far = redrawBands([at(100, 110), at(200, 210), at(20, 21)], [], placement, 1000, 1000, 1000, 1000);
    expect(spans(far)).toEqual([[19, 22, 0, 11], [99, 111, 0, 11], [199, 211, 0, 11]]);
  });

  it("repaints canvas areas outside the picture as letterbox only, clamped to the canvas", () => {
    const placement = { x: 0, y: 200, w: 1000, h: 600 };
    const bands = redrawBands([], [at(10.5, 30.2, 5.5, 20.5), at(990, 1020, 990, 1010)], placement, 1920, 1080, 1000, 1000);
    expect(bands).toEqual([
      { canvas: { top: 10, bottom: 31, left: 5, right: 21 }, source: null },
      { canvas: { top: 990, bottom: 1000, left: 990, right: 1000 }, source: null },
    ]);
  });

  it("adds the pointer's canvas area to the picture's", () => {
    const bands = redrawBands([at(300, 301, 40, 41)], [at(420, 440, 500, 516)], { x: 0, y: 0, w: 1920, h: 1080 }, 1920, 1080, 1920, 1080);
    expect(spans(bands)).toEqual([[299, 302, 39, 42], [420, 440, 500, 516]]);
  });
});
