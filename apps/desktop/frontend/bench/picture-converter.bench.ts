import { bench, describe } from "vitest";
import { changedRows, type PlaneLayout } from "../src/session-window/changed-rows";
import { colourFor, PictureConverter } from "../src/session-window/convert/picture-converter";

// What the session window spends per decoded 1080p picture besides decoding:
// comparing its planes with the picture shown, and converting and scaling
// the changed rows to the canvas's pixels (a whole picture in motion, a band
// of text when a glyph is typed).
const W = 1920;
const H = 1080;
const layout: PlaneLayout[] = [
  { offset: 0, stride: W },
  { offset: W * H, stride: W / 2 },
  { offset: W * H + (W / 2) * (H / 2), stride: W / 2 },
];
const size = W * H * 3 / 2;

function picture(seed: number) {
  const planes = new Uint8Array(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    planes[i] = x >>> 24;
  }
  return planes;
}

const shown = picture(1);
const typed = shown.slice();
// A glyph: 12 × 20 luma pixels in the middle of the picture.
for (let y = 530; y < 550; y++) for (let x = 950; x < 962; x++) typed[y * W + x] ^= 0xff;

const converter = await PictureConverter.create();
if (!converter) throw new Error("no WebAssembly SIMD in this Node");

describe.each([
  ["canvas 1280 × 720", 1280, 720],
  ["canvas 1920 × 1080", 1920, 1080],
])("%s", (_name, dstWidth, dstHeight) => {
  const geometry = { srcWidth: W, srcHeight: H, layout, planesSize: size, dstWidth, dstHeight, colour: colourFor("bt601", false) };
  bench("convert and scale a whole picture", () => {
    if (!converter.fits(geometry)) converter.prepare(geometry);
    converter.load(shown);
    converter.convert(0, dstHeight);
  });
  bench("convert a 32-row band", () => {
    if (!converter.fits(geometry)) converter.prepare(geometry);
    converter.convert(dstHeight / 2 - 16, dstHeight / 2 + 16);
  });
});

describe("compare with the picture shown", () => {
  bench("nothing changed, in script", () => {
    changedRows(shown, shown.slice(0, size), layout, W, H);
  });
  bench("one glyph changed, in script", () => {
    changedRows(shown, typed, layout, W, H);
  });
  // The kernel compares the converter's copies of the last two pictures
  // loaded: the load (which the drawing needs anyway) and the comparison.
  const geometry = { srcWidth: W, srcHeight: H, layout, planesSize: size, dstWidth: 1280, dstHeight: 720, colour: colourFor("bt601", false) };
  bench("one glyph changed, in the kernel, loaded and compared", () => {
    if (!converter.fits(geometry)) converter.prepare(geometry);
    converter.load(shown);
    converter.load(typed);
    converter.changedSincePrevious();
  });
  bench("one glyph changed, in the kernel, compared only", () => {
    if (!converter.fits(geometry)) {
      converter.prepare(geometry);
      converter.load(shown);
      converter.load(typed);
    }
    converter.changedSincePrevious();
  });
});
