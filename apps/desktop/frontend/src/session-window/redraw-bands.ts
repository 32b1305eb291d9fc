import type { Area } from "./changed-rows";

// Where a picture that changed in some places must be converted and put on
// the canvas again: the parts of the shown picture (in output pixels, the
// picture's size on the canvas) whose bilinear filter reads a changed source
// pixel, merged into few bands.

// Bands closer than this many output rows are redrawn as one: each band is
// a conversion call and a canvas write of its own.
export const BAND_MERGE_GAP = 32;

// A source pixel reaches the output rows and columns whose filter reads it:
// the luma filter reads the two source rows around a row's centre, the
// chroma filter two chroma rows, each standing for two luma rows.
const REACH = 2;

export function outputBands(
  changed: readonly Area[],
  srcWidth: number,
  srcHeight: number,
  dstWidth: number,
  dstHeight: number,
): Area[] {
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return [];
  const sy = dstHeight / srcHeight;
  const sx = dstWidth / srcWidth;
  const areas = changed
    .map((a) => ({
      top: Math.max(0, Math.floor((a.top - REACH) * sy) - 1),
      bottom: Math.min(dstHeight, Math.ceil((a.bottom + REACH) * sy) + 1),
      left: Math.max(0, Math.floor((a.left - REACH) * sx) - 1),
      right: Math.min(dstWidth, Math.ceil((a.right + REACH) * sx) + 1),
    }))
    .filter((a) => a.bottom > a.top && a.right > a.left)
    .sort((a, b) => a.top - b.top);
  const merged: Area[] = [];
  for (const a of areas) {
    const last = merged[merged.length - 1];
    if (last && a.top <= last.bottom + BAND_MERGE_GAP) {
      last.bottom = Math.max(last.bottom, a.bottom);
      last.left = Math.min(last.left, a.left);
      last.right = Math.max(last.right, a.right);
    } else {
      merged.push({ ...a });
    }
  }
  return merged;
}

// The part of `a` inside `b`, or null.
export function intersect(a: Area, b: Area): Area | null {
  const top = Math.max(a.top, b.top);
  const bottom = Math.min(a.bottom, b.bottom);
  const left = Math.max(a.left, b.left);
  const right = Math.min(a.right, b.right);
  return bottom > top && right > left ? { top, bottom, left, right } : null;
}

export const overlaps = (a: Area, b: Area) => intersect(a, b) !== null;
