import { columnTables, type Geometry } from "../convert/picture-converter";

// The picture converter's arithmetic in plain script, as the tests' reference:
// the rows of the source an output row reads, and a whole conversion.

// Output row `r` of `n` over `size` source rows: the first of the two rows
// its filter reads and the second one's weight (0..64).
export function rowTaps(r: number, n: number, size: number): [number, number] {
  const num = (2 * r + 1) * size * 64 - n * 64;
  let pos = num >= 0 ? Math.floor(num / (2 * n)) : -Math.floor((-num + 2 * n - 1) / (2 * n));
  if (pos < 0) pos = 0;
  if (pos >= (size - 1) * 64) return [size - 1, 0];
  return [pos >> 6, pos & 63];
}

const clamp = (v: number) => (v < 0 ? 0 : v > 255 ? 255 : v);

export function referenceConversion(planes: Uint8Array, g: Geometry): Uint8Array {
  const [yl, ul, vl] = g.layout;
  const chromaW = Math.ceil(g.srcWidth / 2);
  const chromaH = Math.ceil(g.srcHeight / 2);
  const t = columnTables(g.srcWidth, g.dstWidth);
  const c = g.colour;
  const out = new Uint8Array(g.dstWidth * g.dstHeight * 4);
  const blend = (a: number, b: number, w: number) => (a * (64 - w) + b * w + 32) >> 6;
  const columns = (row: number[], x0: Int32Array, x1: Int32Array, w: Int32Array, i: number) =>
    (row[x0[i]] * 64 + (row[x1[i]] - row[x0[i]]) * w[i] + 32) >> 6;
  for (let r = 0; r < g.dstHeight; r++) {
    const [ly, lw] = rowTaps(r, g.dstHeight, g.srcHeight);
    const [cy, cw] = rowTaps(r, g.dstHeight, chromaH);
    const ly1 = Math.min(ly + 1, g.srcHeight - 1);
    const cy1 = Math.min(cy + 1, chromaH - 1);
    const vy = Array.from({ length: g.srcWidth }, (_, x) =>
      blend(planes[yl.offset + ly * yl.stride + x], planes[yl.offset + ly1 * yl.stride + x], lw),
    );
    const vu = Array.from({ length: chromaW }, (_, x) =>
      blend(planes[ul.offset + cy * ul.stride + x], planes[ul.offset + cy1 * ul.stride + x], cw),
    );
    const vv = Array.from({ length: chromaW }, (_, x) =>
      blend(planes[vl.offset + cy * vl.stride + x], planes[vl.offset + cy1 * vl.stride + x], cw),
    );
    for (let x = 0; x < g.dstWidth; x++) {
      const Y = columns(vy, t.lumaX0, t.lumaX1, t.lumaW, x);
      const U = columns(vu, t.chromaX0, t.chromaX1, t.chromaW, x) - 128;
      const V = columns(vv, t.chromaX0, t.chromaX1, t.chromaW, x) - 128;
      const yy = (Y - c.yOffset) * c.cy + 32;
      const o = (r * g.dstWidth + x) * 4;
      out[o] = clamp((yy + V * c.crv) >> 6);
      out[o + 1] = clamp((yy - U * c.cgu - V * c.cgv) >> 6);
      out[o + 2] = clamp((yy + U * c.cbu) >> 6);
      out[o + 3] = 255;
    }
  }
  return out;
}
