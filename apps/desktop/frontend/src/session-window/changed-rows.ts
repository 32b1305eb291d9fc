// Where an I420 picture differs from the picture shown before it, as read by
// VideoFrame.copyTo: a redraw of only that part is what makes typing cheap
// where the webview converts every drawn picture on the CPU.

export interface PlaneLayout {
  offset: number;
  stride: number;
}

// Rows [top, bottom) and columns [left, right), in pixels of a picture or a canvas.
export interface Area {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

// The runs of neighbouring luma rows that differ between two copies of
// same-sized I420 pictures, each with the columns its differences span (a
// chroma sample stands for the two luma rows and columns it covers); null
// when the copies cannot be compared: another layout, another length.
export function changedRows(
  before: Uint8Array,
  after: Uint8Array,
  layout: readonly PlaneLayout[],
  width: number,
  height: number,
): Area[] | null {
  if (layout.length !== 3 || before.length !== after.length || width <= 0 || height <= 0) return null;
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const [y, u, v] = layout;
  const end = (plane: PlaneLayout, rows: number, rowBytes: number) => plane.offset + (rows - 1) * plane.stride + rowBytes;
  if (end(y, height, width) > after.length || end(u, chromaHeight, chromaWidth) > after.length) return null;
  if (end(v, chromaHeight, chromaWidth) > after.length) return null;

  const span = spanFinder(before, after);
  return areasOfSpans(
    width,
    height,
    (row) => span(y.offset + row * y.stride, width),
    (c) => union(span(u.offset + c * u.stride, chromaWidth), span(v.offset + c * v.stride, chromaWidth)),
  );
}

// The columns [first, end) of a row that differ, or null.
export type Span = [number, number] | null;

// The runs of neighbouring luma rows with a difference, from the spans of
// each luma row and each chroma row (both chroma planes together): a chroma
// sample stands for the two luma rows and columns it covers.
export function areasOfSpans(
  width: number,
  height: number,
  luma: (row: number) => Span,
  chromaRow: (row: number) => Span,
): Area[] {
  const areas: Area[] = [];
  let open: Area | null = null;
  let chroma: Span = null;
  for (let row = 0; row < height; row++) {
    if ((row & 1) === 0) {
      const both = chromaRow(row >> 1);
      chroma = both ? [both[0] * 2, Math.min(width, both[1] * 2)] : null;
    }
    const columns = union(chroma, luma(row));
    if (columns && !open) open = { top: row, bottom: row + 1, left: columns[0], right: columns[1] };
    else if (columns && open) {
      open.bottom = row + 1;
      open.left = Math.min(open.left, columns[0]);
      open.right = Math.max(open.right, columns[1]);
    } else if (open) {
      areas.push(open);
      open = null;
    }
  }
  if (open) areas.push(open);
  return areas;
}

export function union(a: Span, b: Span): Span {
  if (!a) return b;
  if (!b) return a;
  return [Math.min(a[0], b[0]), Math.max(a[1], b[1])];
}

// The first and one past the last byte that differ among `length` bytes from
// `at`, relative to `at`, or null. Four bytes at a time where the offset
// allows it, as integers (two floats can compare equal with different bits).
function spanFinder(a: Uint8Array, b: Uint8Array) {
  const aligned = a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0;
  const words = Math.floor(a.length / 4);
  const wa = aligned ? new Int32Array(a.buffer, a.byteOffset, words) : null;
  const wb = aligned ? new Int32Array(b.buffer, b.byteOffset, words) : null;
  return (at: number, length: number): [number, number] | null => {
    const stop = at + length;
    let first = at;
    if (wa && wb && at % 4 === 0) {
      const wordStop = (at + (length & ~3)) / 4;
      let w = at / 4;
      while (w < wordStop && wa[w] === wb[w]) w++;
      first = w * 4;
    }
    while (first < stop && a[first] === b[first]) first++;
    if (first === stop) return null;
    let last = stop - 1;
    if (wa && wb && stop % 4 === 0) {
      let w = stop / 4 - 1;
      while (w * 4 > first && wa[w] === wb[w]) w--;
      last = w * 4 + 3;
    }
    while (last > first && a[last] === b[last]) last--;
    return [first - at, last + 1 - at];
  };
}
