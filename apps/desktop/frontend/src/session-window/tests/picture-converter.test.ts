import { describe, expect, it } from "vitest";
import { random } from "../../test-support/random";
import { colourFor, PictureConverter, type Colour, type Geometry } from "../convert/picture-converter";
import { referenceConversion as reference } from "./converter-reference";
import { i420Planes } from "./fake-webcodecs";

// The kernel against a plain reference of the same integer arithmetic: the
// SIMD steps (shuffles into RGBA, saturation, the last columns of a row done
// one by one) must give exactly what the formulas give.

function noisePlanes(width: number, height: number, seed: number) {
  const planes = i420Planes(width, height);
  const next = random(seed);
  for (let i = 0; i < planes.bytes.length; i++) planes.bytes[i] = Math.floor(next() * 256);
  return planes;
}

const geometry = (w: number, h: number, dw: number, dh: number, layout: Geometry["layout"], size: number, colour: Colour): Geometry => ({
  srcWidth: w,
  srcHeight: h,
  layout,
  planesSize: size,
  dstWidth: dw,
  dstHeight: dh,
  colour,
});

describe("picture converter", () => {
  it.each([
    ["1080p shown at two thirds", 1920, 1080, 1280, 720, colourFor("bt601", false)],
    ["scaled up", 320, 180, 1001, 563, colourFor("bt709", false)],
    ["its own size, odd, every row's tail done one by one", 33, 17, 33, 17, colourFor("bt709", true)],
    ["to a single pixel", 2, 2, 1, 1, colourFor("bt601", true)],
    ["a single pixel to many", 1, 1, 7, 5, colourFor("bt601", false)],
    ["narrowed and stretched at once", 100, 64, 17, 300, colourFor("bt709", false)],
  ])("converts %s exactly as the formulas say", async (_name, w, h, dw, dh, colour) => {
    const converter = (await PictureConverter.create())!;
    expect(converter).not.toBeNull();
    const { bytes, layout } = noisePlanes(w, h, w * 31 + dh);
    const g = geometry(w, h, dw, dh, layout, bytes.length, colour);
    converter.prepare(g);
    converter.load(bytes);
    converter.convert(0, dh);
    expect(Buffer.from(converter.pixels()).equals(Buffer.from(reference(bytes, g)))).toBe(true);
  });

  it("converts only the rows asked for", async () => {
    const converter = (await PictureConverter.create())!;
    const { bytes, layout } = noisePlanes(64, 48, 3);
    const g = geometry(64, 48, 50, 40, layout, bytes.length, colourFor("bt601", false));
    converter.prepare(g);
    converter.load(bytes);
    converter.pixels().fill(7);
    converter.convert(10, 13);
    const px = converter.pixels();
    const want = reference(bytes, g);
    const row = (data: ArrayLike<number>, r: number) => Array.from({ length: 200 }, (_, i) => data[r * 200 + i]);
    for (let r = 0; r < 40; r++) {
      if (r >= 10 && r < 13) expect(row(px, r)).toEqual(row(want, r));
      else expect(row(px, r).every((v) => v === 7)).toBe(true);
    }
  });

  // What our encoder writes for a colour (BT.601, limited range, its
  // truncating integer formulas) comes back as that colour.
  it.each([
    ["red", [255, 0, 0]],
    ["green", [0, 255, 0]],
    ["blue", [0, 0, 255]],
    ["white", [255, 255, 255]],
    ["black", [0, 0, 0]],
    ["the letterbox colour", [5, 6, 10]],
    ["grey", [128, 128, 128]],
  ] as const)("shows %s as the encoder's picture had it", async (_name, [r, gr, b]) => {
    const converter = (await PictureConverter.create())!;
    const planes = i420Planes(16, 16);
    const y = (66 * r + 129 * gr + 25 * b + (16 << 8)) >> 8;
    const u = (112 * 4 * b - 38 * 4 * r - 74 * 4 * gr + (128 << 10)) >> 10;
    const v = (112 * 4 * r - 94 * 4 * gr - 18 * 4 * b + (128 << 10)) >> 10;
    planes.bytes.fill(y, 0, 256);
    planes.bytes.fill(u, 256, 320);
    planes.bytes.fill(v, 320, 384);
    converter.prepare(geometry(16, 16, 16, 16, planes.layout, planes.bytes.length, colourFor("bt601", false)));
    converter.load(planes.bytes);
    converter.convert(0, 16);
    const px = Array.from(converter.pixels().subarray(0, 4));
    for (const [got, want] of [px[0], px[1], px[2]].map((value, i) => [value, [r, gr, b][i]]))
      expect(Math.abs(got - want)).toBeLessThanOrEqual(3);
    expect(px[3]).toBe(255);
  });

  it("refuses planes that do not fit the prepared geometry, and geometry out of range", async () => {
    const converter = (await PictureConverter.create())!;
    const { bytes, layout } = noisePlanes(8, 8, 1);
    expect(() => converter.prepare(geometry(8, 8, 0, 4, layout, bytes.length, colourFor("bt601", false)))).toThrow(RangeError);
    converter.prepare(geometry(8, 8, 4, 4, layout, bytes.length, colourFor("bt601", false)));
    expect(() => converter.load(bytes.subarray(1))).toThrow(RangeError);
  });

  it("lays a larger picture out after a smaller one, growing its memory", async () => {
    const converter = (await PictureConverter.create())!;
    for (const [w, h, dw, dh] of [
      [16, 16, 8, 8],
      [1920, 1080, 2560, 1440],
      [64, 32, 64, 32],
    ]) {
      const { bytes, layout } = noisePlanes(w, h, w + h);
      const g = geometry(w, h, dw, dh, layout, bytes.length, colourFor("bt709", false));
      converter.prepare(g);
      converter.load(bytes);
      converter.convert(0, dh);
      const px = converter.pixels();
      expect(px.length).toBe(dw * dh * 4);
      const want = reference(bytes, g);
      // The first and the last row are enough to see a misplaced buffer.
      expect(Array.from(px.subarray(0, dw * 4))).toEqual(Array.from(want.subarray(0, dw * 4)));
      expect(Array.from(px.subarray(px.length - dw * 4))).toEqual(Array.from(want.subarray(want.length - dw * 4)));
    }
  });
});
