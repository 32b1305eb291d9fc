import type { Area } from "./changed-rows";

// Where a partial redraw paints: rectangles of the canvas, each repainted as
// a full draw would paint it (letterbox colour, then the picture scaled by
// the same mapping), from a crop of the picture wide enough that no pixel
// inside the rectangle samples beyond the crop.

export interface Band {
  // Canvas pixels, in device pixels; integers.
  canvas: Area;
  // The picture's pixels drawn into it, even at every edge (an I420 crop
  // starts on a chroma sample); null where the band holds only letterbox.
  source: Area | null;
}

// The picture's placement on the canvas, in device pixels.
export interface Placement {
  x: number;
  y: number;
  w: number;
  h: number;
}

// Bands closer than this many canvas rows are painted as one: each band is a
// crop of the picture and a draw of its own.
export const BAND_MERGE_GAP = 32;

// `changed`: areas of the picture; `canvasAreas`: areas of the canvas that
// must be repainted as well (where a pointer was drawn). Sorted top to bottom.
export function redrawBands(
  changed: readonly Area[],
  canvasAreas: readonly Area[],
  placement: Placement,
  pictureWidth: number,
  pictureHeight: number,
  canvasWidth: number,
  canvasHeight: number,
): Band[] {
  if (pictureWidth <= 0 || pictureHeight <= 0 || placement.w <= 0 || placement.h <= 0) return [];
  const sx = placement.w / pictureWidth;
  const sy = placement.h / pictureHeight;
  // A canvas pixel's filter reaches the picture pixels on either side of
  // where its centre lands: one pixel beyond a change reaches into it.
  const areas: Area[] = changed.map((a) => ({
    top: Math.floor(placement.y + (a.top - 1) * sy),
    bottom: Math.ceil(placement.y + (a.bottom + 1) * sy),
    left: Math.floor(placement.x + (a.left - 1) * sx),
    right: Math.ceil(placement.x + (a.right + 1) * sx),
  }));
  for (const a of canvasAreas)
    areas.push({ top: Math.floor(a.top), bottom: Math.ceil(a.bottom), left: Math.floor(a.left), right: Math.ceil(a.right) });

  const clamped = areas
    .map((a) => ({
      top: Math.max(0, a.top),
      bottom: Math.min(canvasHeight, a.bottom),
      left: Math.max(0, a.left),
      right: Math.min(canvasWidth, a.right),
    }))
    .filter((a) => a.bottom > a.top && a.right > a.left)
    .sort((a, b) => a.top - b.top);
  const merged: Area[] = [];
  for (const a of clamped) {
    const last = merged[merged.length - 1];
    if (last && a.top <= last.bottom + BAND_MERGE_GAP) {
      last.bottom = Math.max(last.bottom, a.bottom);
      last.left = Math.min(last.left, a.left);
      last.right = Math.max(last.right, a.right);
    } else {
      merged.push({ ...a });
    }
  }

  return merged.map((canvas) => ({ canvas, source: cropFor(canvas, placement, sx, sy, pictureWidth, pictureHeight) }));
}

// The crop reaches two picture pixels and one canvas pixel past the band on
// every side, so the crop's own edges stay outside it.
function cropFor(canvas: Area, placement: Placement, sx: number, sy: number, width: number, height: number): Area | null {
  const span = (from: number, to: number, origin: number, scale: number, size: number): [number, number] | null => {
    if (to <= origin || from >= origin + size * scale) return null;
    const margin = 2 + Math.ceil(1 / scale);
    let start = Math.floor((from - origin) / scale) - margin;
    let end = Math.ceil((to - origin) / scale) + margin;
    start = Math.max(0, start - (start & 1));
    end = Math.min(size, end + (end & 1));
    return end > start ? [start, end] : null;
  };
  const rows = span(canvas.top, canvas.bottom, placement.y, sy, height);
  const columns = span(canvas.left, canvas.right, placement.x, sx, width);
  if (!rows || !columns) return null;
  return { top: rows[0], bottom: rows[1], left: columns[0], right: columns[1] };
}
