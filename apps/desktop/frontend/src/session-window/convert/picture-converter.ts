import wasm from "virtual:i420-to-rgba";
import { areasOfSpans, union, type Area, type PlaneLayout, type Span } from "../changed-rows";

// I420 pictures to opaque RGBA at the size they are shown, by the
// WebAssembly kernel of i420-to-rgba.c. The page's engine, without a GPU,
// takes tens of milliseconds to draw one 1080p VideoFrame on a canvas (it
// samples the three planes per pixel through its generic raster pipeline);
// the kernel converts and scales the same picture in a few, and the canvas
// then only takes finished pixels.

// Colour conversion in 1/64: see the Job of i420-to-rgba.c.
export interface Colour {
  cy: number;
  yOffset: number;
  crv: number;
  cgu: number;
  cgv: number;
  cbu: number;
}

// The coefficients of the two matrices H.264 streams name, for limited
// (16..235) and full range, in 1/64.
const MATRICES = {
  bt709: { kr: 0.2126, kb: 0.0722 },
  bt601: { kr: 0.299, kb: 0.114 },
};

export function colourFor(matrix: "bt709" | "bt601", fullRange: boolean): Colour {
  const { kr, kb } = MATRICES[matrix];
  const kg = 1 - kr - kb;
  const luma = fullRange ? 1 : 255 / 219;
  const chroma = fullRange ? 1 : 255 / 224;
  const c = (value: number) => Math.round(value * 64);
  return {
    cy: c(luma),
    yOffset: fullRange ? 0 : 16,
    crv: c(2 * (1 - kr) * chroma),
    cgu: c(((2 * kb * (1 - kb)) / kg) * chroma),
    cgv: c(((2 * kr * (1 - kr)) / kg) * chroma),
    cbu: c(2 * (1 - kb) * chroma),
  };
}

// What a decoded picture names: BT.601 for the matrices of standard
// definition (our own encoder's), BT.709 for everything else, as the engine
// itself assumes without a name.
export function colourOf(space: { matrix?: string | null; fullRange?: boolean | null } | null | undefined): Colour {
  const matrix = space?.matrix === "smpte170m" || space?.matrix === "bt470bg" ? "bt601" : "bt709";
  return colourFor(matrix, space?.fullRange === true);
}

// Per output column, the two source columns and the second one's weight
// (0..64) of a bilinear filter, every sample at its centre: a chroma sample
// in the middle of the two luma columns it covers, as our encoder makes it
// (the mean of a 2 × 2 block).
export function columnTables(srcWidth: number, dstWidth: number) {
  const chromaWidth = Math.ceil(srcWidth / 2);
  const lumaX0 = new Int32Array(dstWidth);
  const lumaX1 = new Int32Array(dstWidth);
  const lumaW = new Int32Array(dstWidth);
  const chromaX0 = new Int32Array(dstWidth);
  const chromaX1 = new Int32Array(dstWidth);
  const chromaW = new Int32Array(dstWidth);
  const place = (pos: number, size: number, x0: Int32Array, x1: Int32Array, w: Int32Array, i: number) => {
    const clamped = Math.min(Math.max(pos, 0), size - 1);
    let first = Math.floor(clamped);
    let weight = Math.round((clamped - first) * 64);
    if (weight === 64) {
      first += 1;
      weight = 0;
    }
    x0[i] = first;
    x1[i] = Math.min(first + 1, size - 1);
    w[i] = weight;
  };
  for (let i = 0; i < dstWidth; i++) {
    const pos = ((i + 0.5) * srcWidth) / dstWidth - 0.5;
    place(pos, srcWidth, lumaX0, lumaX1, lumaW, i);
    place((pos - 0.5) / 2, chromaWidth, chromaX0, chromaX1, chromaW, i);
  }
  return { lumaX0, lumaX1, lumaW, chromaX0, chromaX1, chromaW };
}

export interface Geometry {
  srcWidth: number;
  srcHeight: number;
  layout: readonly PlaneLayout[];
  planesSize: number; // bytes of the three planes as copied
  dstWidth: number;
  dstHeight: number;
  colour: Colour;
}

interface Exports {
  heap_base(): number;
  convert_rows(job: number, from: number, to: number): void;
  row_spans(a: number, b: number, stride: number, rows: number, width: number, spans: number): void;
}

const PAGE = 65536;
// Bytes read or written past a row's end by the kernel's 16-byte steps.
const PAD = 32;
const JOB_FIELDS = 29;

const align = (n: number) => (n + 15) & ~15;

let compiled: Promise<WebAssembly.Module | null> | null = null;

function compile(): Promise<WebAssembly.Module | null> {
  if (!compiled) {
    compiled = (async () => {
      try {
        const bytes = Uint8Array.from(atob(wasm), (c) => c.charCodeAt(0));
        return await WebAssembly.compile(bytes);
      } catch {
        return null; // no WebAssembly, no SIMD, or a policy that forbids it
      }
    })();
  }
  return compiled;
}

export class PictureConverter {
  private geometry: Geometry | null = null;
  // Two buffers of planes: the picture loaded last and the one before it,
  // which changedSincePrevious() compares.
  private planes: [number, number] = [0, 0];
  private current = 0;
  private loads = 0; // since prepare()
  private spans = [0, 0, 0]; // row spans of the Y, U and V planes
  private out = 0;
  private job = 0;

  private constructor(
    private readonly memory: WebAssembly.Memory,
    private readonly exports: Exports,
  ) {}

  // A converter of its own (its memory holds one picture's buffers), or null
  // where the engine cannot run the kernel.
  static async create(): Promise<PictureConverter | null> {
    const module = await compile();
    if (!module) return null;
    try {
      const memory = new WebAssembly.Memory({ initial: 16 });
      const instance = await WebAssembly.instantiate(module, { env: { memory } });
      return new PictureConverter(memory, instance.exports as unknown as Exports);
    } catch {
      return null;
    }
  }

  // Lays the buffers out for pictures of this geometry. The output's pixels
  // from pixels() are undefined until rows are converted.
  prepare(g: Geometry) {
    if (g.dstWidth <= 0 || g.dstHeight <= 0 || g.srcWidth <= 0 || g.srcHeight <= 0 || g.layout.length !== 3)
      throw new RangeError("picture geometry out of range");
    const chromaWidth = Math.ceil(g.srcWidth / 2);
    let at = align(this.exports.heap_base());
    const take = (bytes: number) => {
      const start = at;
      at = align(at + bytes);
      return start;
    };
    const job = take(JOB_FIELDS * 4);
    const planes: [number, number] = [take(g.planesSize + PAD), take(g.planesSize + PAD)];
    const chromaHeight = Math.ceil(g.srcHeight / 2);
    const spans = [g.srcHeight, chromaHeight, chromaHeight].map((rows) => take(rows * 8));
    const tables = Array.from({ length: 6 }, () => take(g.dstWidth * 4));
    const scratch = [g.srcWidth, chromaWidth, chromaWidth, g.dstWidth, g.dstWidth, g.dstWidth].map((n) => take(n + PAD));
    const out = take(g.dstWidth * g.dstHeight * 4 + PAD);
    if (at > this.memory.buffer.byteLength) this.memory.grow(Math.ceil((at - this.memory.buffer.byteLength) / PAGE));

    const t = columnTables(g.srcWidth, g.dstWidth);
    [t.lumaX0, t.lumaX1, t.lumaW, t.chromaX0, t.chromaX1, t.chromaW].forEach((table, i) =>
      new Int32Array(this.memory.buffer, tables[i], g.dstWidth).set(table),
    );
    const [y, u, v] = g.layout;
    const c = g.colour;
    new Int32Array(this.memory.buffer, job, JOB_FIELDS).set([
      planes[0] + y.offset,
      planes[0] + u.offset,
      planes[0] + v.offset,
      y.stride,
      u.stride,
      v.stride,
      g.srcWidth,
      g.srcHeight,
      out,
      g.dstWidth,
      g.dstHeight,
      ...tables,
      ...scratch,
      c.cy,
      c.yOffset,
      c.crv,
      c.cgu,
      c.cgv,
      c.cbu,
    ]);
    this.geometry = { ...g, layout: g.layout.map((p) => ({ ...p })) };
    this.planes = planes;
    this.current = 0;
    this.loads = 0;
    this.spans = spans;
    this.out = out;
    this.job = job;
  }

  // Whether pictures of this geometry need no new layout.
  fits(g: Geometry): boolean {
    const h = this.geometry;
    if (!h) return false;
    const sameLayout = h.layout.every((p, i) => p.offset === g.layout[i]?.offset && p.stride === g.layout[i]?.stride);
    const sameColour = (Object.keys(h.colour) as (keyof Colour)[]).every((k) => h.colour[k] === g.colour[k]);
    return (
      sameLayout &&
      sameColour &&
      g.layout.length === 3 &&
      h.srcWidth === g.srcWidth &&
      h.srcHeight === g.srcHeight &&
      h.planesSize === g.planesSize &&
      h.dstWidth === g.dstWidth &&
      h.dstHeight === g.dstHeight
    );
  }

  // The picture's planes, as VideoFrame.copyTo wrote them for the prepared layout.
  // The one loaded before it stays for changedSincePrevious().
  load(planes: Uint8Array) {
    const g = this.geometry;
    if (!g || planes.length !== g.planesSize) throw new RangeError("planes do not fit the prepared geometry");
    this.current = this.loads === 0 ? 0 : 1 - this.current;
    const base = this.planes[this.current];
    new Uint8Array(this.memory.buffer, base, g.planesSize).set(planes);
    const [y, u, v] = g.layout;
    new Int32Array(this.memory.buffer, this.job, 3).set([base + y.offset, base + u.offset, base + v.offset]);
    this.loads++;
  }

  // Where the picture loaded last differs from the one loaded before it, as
  // changedRows() finds it; null until two pictures were loaded since
  // prepare().
  changedSincePrevious(): Area[] | null {
    const g = this.geometry;
    if (!g || this.loads < 2) return null;
    const width = g.srcWidth;
    const chromaWidth = Math.ceil(width / 2);
    const chromaHeight = Math.ceil(g.srcHeight / 2);
    const now = this.planes[this.current];
    const before = this.planes[1 - this.current];
    const rows = [g.srcHeight, chromaHeight, chromaHeight];
    const widths = [width, chromaWidth, chromaWidth];
    g.layout.forEach((plane, i) =>
      this.exports.row_spans(before + plane.offset, now + plane.offset, plane.stride, rows[i], widths[i], this.spans[i]),
    );
    const view = this.spans.map((at, i) => new Int32Array(this.memory.buffer, at, rows[i] * 2));
    const span = (plane: Int32Array, row: number): Span => (plane[2 * row] < 0 ? null : [plane[2 * row], plane[2 * row + 1]]);
    return areasOfSpans(
      width,
      g.srcHeight,
      (row) => span(view[0], row),
      (c) => union(span(view[1], c), span(view[2], c)),
    );
  }

  // Converts output rows [from, to) of the loaded picture.
  convert(from: number, to: number) {
    const g = this.geometry;
    if (!g) return;
    const first = Math.max(0, Math.floor(from));
    const last = Math.min(g.dstHeight, Math.ceil(to));
    if (last > first) this.exports.convert_rows(this.job, first, last);
  }

  // The output picture, dstWidth × dstHeight RGBA, row after row. A view of
  // the converter's memory: valid until the next prepare().
  pixels(): Uint8ClampedArray<ArrayBuffer> {
    const g = this.geometry;
    if (!g) return new Uint8ClampedArray(0);
    return new Uint8ClampedArray(this.memory.buffer, this.out, g.dstWidth * g.dstHeight * 4);
  }
}
