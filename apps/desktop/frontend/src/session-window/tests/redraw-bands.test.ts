import { describe, expect, it } from "vitest";
import type { Area } from "../changed-rows";
import { columnTables } from "../convert/picture-converter";
import { BAND_MERGE_GAP, intersect, outputBands } from "../redraw-bands";
import { rowTaps } from "./converter-reference";

// The source rows (in luma rows) output row r of n reads: its two luma rows
// and the luma rows its two chroma rows stand for.
function rowsRead(r: number, n: number, size: number): number[] {
  const [l0] = rowTaps(r, n, size);
  const [c0] = rowTaps(r, n, Math.ceil(size / 2));
  return [l0, l0 + 1, 2 * c0, 2 * c0 + 1, 2 * c0 + 2, 2 * c0 + 3];
}

function columnsRead(srcWidth: number, dstWidth: number): number[][] {
  const t = columnTables(srcWidth, dstWidth);
  return Array.from(t.lumaX0, (x0, i) => [x0, t.lumaX1[i], 2 * t.chromaX0[i], 2 * t.chromaX0[i] + 1, 2 * t.chromaX1[i], 2 * t.chromaX1[i] + 1]);
}

describe("output bands", () => {
  // Every output pixel whose filter reads a changed source pixel lies in a
  // band: otherwise the canvas keeps a stale sliver beside the change.
  it.each([
    ["1080p at two thirds", 1920, 1080, 1280, 720],
    ["its own size", 1920, 1080, 1920, 1080],
    ["enlarged one and a half times", 1920, 1080, 2880, 1620],
    ["a small picture enlarged", 640, 360, 1000, 562],
    ["odd sizes", 1001, 603, 777, 471],
  ])("%s: every output pixel that reads a change is in a band", (_name, srcW, srcH, dstW, dstH) => {
    const at = (y: number, x: number, rows: number, columns: number): Area => {
      const top = Math.floor(y * srcH), left = Math.floor(x * srcW);
      return { top, bottom: Math.min(srcH, top + rows), left, right: Math.min(srcW, left + columns) };
    };
    const changes: Area[] = [at(0, 0, 1, 1), at(0.46, 0.36, 20, 12), at(0.31, 0.52, 1, 1), at(0.999, 0.999, 1, 1)];
    const columns = columnsRead(srcW, dstW);
    for (const change of changes) {
      const bands = outputBands([change], srcW, srcH, dstW, dstH);
      expect(bands).toHaveLength(1);
      const [band] = bands;
      for (let r = 0; r < dstH; r++) {
        const reads = rowsRead(r, dstH, srcH).some((row) => row >= change.top && row < change.bottom);
        if (reads) expect(r >= band.top && r < band.bottom, `row ${r} reads rows ${change.top}..${change.bottom}`).toBe(true);
      }
      columns.forEach((read, c) => {
        if (read.some((x) => x >= change.left && x < change.right))
          expect(c >= band.left && c < band.right, `column ${c} reads ${change.left}..${change.right}`).toBe(true);
      });
      expect(band.top).toBeGreaterThanOrEqual(0);
      expect(band.left).toBeGreaterThanOrEqual(0);
      expect(band.bottom).toBeLessThanOrEqual(dstH);
      expect(band.right).toBeLessThanOrEqual(dstW);
    }
  });

  const at = (top: number, bottom: number, left = 0, right = 10): Area => ({ top, bottom, left, right });
  const spans = (bands: Area[]) => bands.map((b) => [b.top, b.bottom, b.left, b.right]);

  it("merges areas closer than the gap into their bounding box and keeps farther ones apart", () => {
    const near = outputBands([at(100, 110, 5, 9), at(110 + BAND_MERGE_GAP, 150 + BAND_MERGE_GAP, 600, 620)], 1000, 1000, 1000, 1000);
    expect(spans(near)).toEqual([[97, 153 + BAND_MERGE_GAP, 2, 623]]);
    const far = outputBands([at(100, 110), at(200, 210), at(20, 21)], 1000, 1000, 1000, 1000);
    expect(spans(far)).toEqual([[17, 24, 0, 13], [97, 113, 0, 13], [197, 213, 0, 13]]);
  });

  it("gives nothing for nothing changed or an empty picture", () => {
    expect(outputBands([], 1920, 1080, 1280, 720)).toEqual([]);
    expect(outputBands([at(0, 10)], 0, 1080, 1280, 720)).toEqual([]);
    expect(outputBands([at(0, 10)], 1920, 1080, 0, 720)).toEqual([]);
  });

  it("intersects areas", () => {
    expect(intersect(at(0, 10, 0, 10), at(5, 20, 5, 20))).toEqual(at(5, 10, 5, 10));
    expect(intersect(at(0, 10, 0, 10), at(10, 20, 0, 10))).toBeNull();
  });
});
