import { describe, expect, it } from "vitest";
import { random } from "../../test-support/random";
import { changedRows, type Area, type PlaneLayout } from "../changed-rows";
import { colourFor, PictureConverter } from "../convert/picture-converter";
import { i420Planes } from "./fake-webcodecs";

// The two ways of finding the change: plain script, and the WebAssembly
// kernel comparing the converter's own copies of the last two pictures.
type Finder = (before: Uint8Array, after: Uint8Array, layout: PlaneLayout[], width: number, height: number) => Promise<Area[] | null>;
const finders: [string, Finder][] = [
  ["script", async (before, after, layout, width, height) => changedRows(before, after, layout, width, height)],
  [
    "kernel",
    async (before, after, layout, width, height) => {
      const converter = (await PictureConverter.create())!;
      converter.prepare({
        srcWidth: width,
        srcHeight: height,
        layout,
        planesSize: before.length,
        dstWidth: width,
        dstHeight: height,
        colour: colourFor("bt601", false),
      });
      converter.load(before);
      converter.load(after);
      return converter.changedSincePrevious();
    },
  ],
];

// Planes whose rows are `stride` bytes apart for `width` bytes of picture:
// the bytes between are the decoder's padding.
function paddedPlanes(width: number, height: number, pad: number) {
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const layout = [
    { offset: 0, stride: width + pad },
    { offset: (width + pad) * height, stride: chromaWidth + pad },
    { offset: (width + pad) * height + (chromaWidth + pad) * chromaHeight, stride: chromaWidth + pad },
  ];
  return { bytes: new Uint8Array(layout[2].offset + (chromaWidth + pad) * chromaHeight).fill(16), layout };
}

type Plane = "y" | "u" | "v";

// Flips one byte of a plane at (column, row) in a copy of the planes.
function touched(planes: ReturnType<typeof i420Planes>, changes: [Plane, number, number][]) {
  const bytes = planes.bytes.slice();
  for (const [plane, column, row] of changes) {
    const { offset, stride } = planes.layout["yuv".indexOf(plane)];
    bytes[offset + row * stride + column] ^= 0x40;
  }
  return bytes;
}

// [top, bottom, left, right]
type Span = [number, number, number, number];

const cases: [string, number, number, [Plane, number, number][], Span[]][] = [
    ["nothing", 64, 48, [], []],
    ["one luma byte", 64, 48, [["y", 10, 7]], [[7, 8, 10, 11]]],
    ["the first and the last luma byte of a row", 64, 48, [["y", 0, 9], ["y", 63, 9]], [[9, 10, 0, 64]]],
    ["the last luma byte of the last row", 64, 48, [["y", 63, 47]], [[47, 48, 63, 64]]],
    ["a chroma sample: the two rows and columns it covers", 64, 48, [["u", 3, 5]], [[10, 12, 6, 8]]],
    ["the V plane alone", 64, 48, [["v", 31, 0]], [[0, 2, 62, 64]]],
    ["neighbouring rows as one run, their columns joined", 64, 48, [["y", 9, 3], ["y", 5, 4], ["u", 0, 2]], [[3, 6, 0, 10]]],
    ["runs apart", 64, 48, [["y", 1, 2], ["y", 40, 30]], [[2, 3, 1, 2], [30, 31, 40, 41]]],
    // Odd sizes put rows and planes off four-byte boundaries.
    ["an odd width, the byte at a row's end", 63, 47, [["y", 62, 20]], [[20, 21, 62, 63]]],
    ["an odd width, chroma at the edge", 63, 47, [["v", 31, 23]], [[46, 47, 62, 63]]],
    ["an odd width, inside a word", 63, 47, [["y", 5, 1], ["y", 6, 1]], [[1, 2, 5, 7]]],
    // Wide rows: whole 16-byte steps, and a tail after them.
    ["the byte just past a whole step", 1920, 8, [["y", 16, 3]], [[3, 4, 16, 17]]],
    ["the last byte of the last whole step", 1927, 8, [["y", 1919, 3]], [[3, 4, 1919, 1920]]],
    ["a row's first and last byte, a tail of 7", 1927, 8, [["y", 0, 5], ["y", 1926, 5]], [[5, 6, 0, 1927]]],
    ["a glyph in the middle of a 1080p row", 1920, 1080, [["y", 1000, 500], ["y", 1011, 501], ["u", 503, 251]], [[500, 504, 1000, 1012]]],
];

describe.each(finders)("changed rows (%s)", (_finder, find) => {
  it.each(cases)("%s", async (_name, width, height, changes, spans) => {
    const before = i420Planes(width, height);
    const after = touched(before, changes);
    expect(await find(before.bytes, after, before.layout, width, height)).toEqual(
      spans.map(([top, bottom, left, right]) => ({ top, bottom, left, right })),
    );
  });

  it("ignores the padding between a row's end and the next row", async () => {
    const before = paddedPlanes(70, 20, 26);
    const after = before.bytes.slice();
    const padding = (plane: number, row: number, width: number) => before.layout[plane].offset + row * before.layout[plane].stride + width;
    for (let row = 0; row < 20; row++) after[padding(0, row, 70) + (row % 26)] ^= 0xff;
    for (let row = 0; row < 10; row++) after[padding(2, row, 35) + 3] ^= 0xff;
    after[before.layout[0].offset + 4 * before.layout[0].stride + 69] ^= 1; // the row's last picture byte
    expect(await find(before.bytes, after, before.layout, 70, 20)).toEqual([{ top: 4, bottom: 5, left: 69, right: 70 }]);
  });
});

describe("changed rows", () => {
  it("finds with the kernel what the script finds, in noisy pictures with scattered changes", async () => {
    const next = random(1234);
    for (const [width, height] of [
      [1920, 1080],
      [333, 97],
    ]) {
      const before = i420Planes(width, height);
      for (let i = 0; i < before.bytes.length; i++) before.bytes[i] = Math.floor(next() * 256);
      const after = before.bytes.slice();
      for (let n = 0; n < 200; n++) after[Math.floor(next() * after.length)] ^= 1 + Math.floor(next() * 255);
      const [script, kernel] = await Promise.all(finders.map(([, find]) => find(before.bytes, after, before.layout, width, height)));
      expect(kernel).toEqual(script);
      expect(kernel!.length).toBeGreaterThan(3);
    }
  });

  it("sees a change that keeps the bytes' value as a float (+0 and -0)", () => {
    const before = i420Planes(64, 48, 0);
    const after = before.bytes.slice();
    after[64 * 9 + 15] = 0x80; // the sign bit of the row's second 8-byte word
    expect(changedRows(before.bytes, after, before.layout, 64, 48)).toEqual([{ top: 9, bottom: 10, left: 15, right: 16 }]);
  });

  it.each([
    ["two planes", (p: ReturnType<typeof i420Planes>) => [p.bytes, p.bytes, p.layout.slice(0, 2)] as const],
    ["copies of different lengths", (p: ReturnType<typeof i420Planes>) => [p.bytes, p.bytes.slice(1), p.layout] as const],
    ["planes beyond the copy", (p: ReturnType<typeof i420Planes>) =>
      [p.bytes, p.bytes, [p.layout[0], p.layout[1], { offset: p.bytes.length - 4, stride: 32 }]] as const],
  ])("cannot compare %s", (_name, make) => {
    const [a, b, layout] = make(i420Planes(64, 48));
    expect(changedRows(a, b, layout, 64, 48)).toBeNull();
  });
});
