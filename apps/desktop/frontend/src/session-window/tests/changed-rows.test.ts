import { describe, expect, it } from "vitest";
import { changedRows } from "../changed-rows";
import { i420Planes } from "./fake-webcodecs";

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

describe("changed rows", () => {
  it.each<[string, number, number, [Plane, number, number][], Span[]]>([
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
  ])("%s", (_name, width, height, changes, spans) => {
    const before = i420Planes(width, height);
    const after = touched(before, changes);
    expect(changedRows(before.bytes, after, before.layout, width, height)).toEqual(
      spans.map(([top, bottom, left, right]) => ({ top, bottom, left, right })),
    );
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
