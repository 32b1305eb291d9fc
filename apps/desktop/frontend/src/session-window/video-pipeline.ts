import type { Frame } from "../client/types";
import type { Area, PlaneLayout } from "./changed-rows";
import { colourOf, PictureConverter, type Colour, type Geometry } from "./convert/picture-converter";
import { intersect, outputBands, overlaps } from "./redraw-bands";

// H.264 Constrained Baseline, Baseline, Main and High, each level 3.0; the
// decoder takes the first one the webview supports.
export const CODEC_CANDIDATES = ["avc1.42E01E", "avc1.42001E", "avc1.4D401E", "avc1.64001E"] as const;

export const LETTERBOX_COLOUR = "#05060A";
export const CURSOR_FILL = "#F2F4F7";
export const CURSOR_OUTLINE = "#05060A";
// The pointer arrow in CSS pixels, tip first; it keeps this size whatever the
// picture's scale.
export const CURSOR_ARROW: readonly (readonly [number, number])[] = [
  [0, 0],
  [0, 16],
  [4, 12],
  [7, 18],
  [9.5, 17],
  [6.5, 11],
  [11.5, 11],
];
const CURSOR_LINE_WIDTH = 1.2;
// What the pointer's arrow, its outline and their smoothing can touch, in
// CSS pixels from its tip.
const CURSOR_REACH = { above: 2, below: 20, left: 2, right: 14 };

// More decode requests than this waiting in the decoder may mean the stream
// is behind (see `behindMs`).
export const MAX_PENDING_DECODES = 6;
// The decoder counts as behind once it has held more than
// MAX_PENDING_DECODES requests for this long (the window's Timings), and
// deltas are then dropped until the next keyframe. A burst that arrives at
// once (the frames queued before the window's channel opened) is not falling
// behind: the decoder works it off within a few milliseconds.
export const DECODE_BEHIND_MS = 200;

// The sequence of the first frame the peer's streaming task sends.
export const FIRST_SEQUENCE = 1;

// Decoded pictures' planes kept for reuse beyond the one waiting: the one
// drawn last, whose planes the converter copied, takes the next picture.
const SPARE_PLANES = 1;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The picture scaled to fit the canvas (up as well as down), centred.
export function fitRect(canvasWidth: number, canvasHeight: number, frameWidth: number, frameHeight: number): Rect {
  if (frameWidth <= 0 || frameHeight <= 0) return { x: 0, y: 0, w: canvasWidth, h: canvasHeight };
  // The limiting side takes the canvas's size exactly; the other one is
  // computed in one division, so no rounding shifts the picture.
  const widthLimited = canvasWidth * frameHeight <= canvasHeight * frameWidth;
  const w = widthLimited ? canvasWidth : (frameWidth * canvasHeight) / frameHeight;
  const h = widthLimited ? (frameHeight * canvasWidth) / frameWidth : canvasHeight;
  return { x: (canvasWidth - w) / 2, y: (canvasHeight - h) / 2, w, h };
}

// What the pipeline needs of the webview; tests hand in a fake decoder, a
// hand-driven animation frame and clock.
export interface PipelineHost {
  VideoDecoder?: {
    new (init: VideoDecoderInit): VideoDecoder;
    isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport>;
  };
  EncodedVideoChunk: new (init: EncodedVideoChunkInit) => EncodedVideoChunk;
  requestAnimationFrame(callback: () => void): number;
  cancelAnimationFrame(handle: number): void;
  pixelRatio(): number;
  now(): number; // milliseconds
  // The converter of decoded pictures into canvas pixels, or null where the
  // webview cannot run it (pictures are then drawn as they are).
  converter(): Promise<PictureConverter | null>;
  imageData(pixels: Uint8ClampedArray<ArrayBuffer>, width: number, height: number): ImageData;
}

export function browserHost(): PipelineHost {
  const scope = globalThis as unknown as Partial<PipelineHost> & { devicePixelRatio?: number };
  return {
    VideoDecoder: scope.VideoDecoder,
    EncodedVideoChunk: scope.EncodedVideoChunk as PipelineHost["EncodedVideoChunk"],
    requestAnimationFrame: (callback) => requestAnimationFrame(callback),
    cancelAnimationFrame: (handle) => cancelAnimationFrame(handle),
    pixelRatio: () => globalThis.devicePixelRatio,
    now: () => performance.now(),
    converter: () => PictureConverter.create(),
    imageData: (pixels, width, height) => new ImageData(pixels, width, height),
  };
}

// A decoded picture waiting to be drawn: its planes, copied out of the
// decoder's picture (which is closed at once), or, where they cannot be
// copied or converted, the decoder's picture itself.
type Pending =
  | { planes: Uint8Array; layout: PlaneLayout[]; width: number; height: number; colour: Colour; frame?: never }
  | { frame: VideoFrame; planes?: never };

// What the canvas shows: the geometry it was drawn with, whether the
// converter drew it (and so holds its planes for the next comparison) and
// picture and where the pointer was drawn.
interface Shown {
  backingWidth: number;
  backingHeight: number;
  // The picture's place on the canvas, in whole device pixels.
  dest: Area;
  converted: boolean;
  cursor: { x: number; y: number } | null; // the tip, in device pixels
}

export interface PipelineOptions {
  behindMs?: number;
}

type Context2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

// A canvas gives its control away once; a later pipeline on the same canvas
// (the window's start-up run again) draws on the same OffscreenCanvas.
const offscreens = new WeakMap<HTMLCanvasElement, OffscreenCanvas>();

// The canvas's OffscreenCanvas, or null where the engine has none.
function offscreenOf(canvas: HTMLCanvasElement): OffscreenCanvas | null {
  const known = offscreens.get(canvas);
  if (known) return known;
  if (typeof canvas.transferControlToOffscreen !== "function") return null;
  try {
    const offscreen = canvas.transferControlToOffscreen();
    offscreens.set(canvas, offscreen);
    return offscreen;
  } catch {
    return null;
  }
}

const describe = (error: unknown) =>
  typeof error === "object" && error !== null && typeof (error as Error).message === "string"
    ? (error as Error).message
    : String(error);

// Decodes one session's access units with WebCodecs and paints them,
// letterboxed, with the remote pointer on top. Everything runs on the page's
// one script thread; the decoder only queues.
//
// Each decoded picture's planes are copied out and the picture closed at
// once; at the next animation frame the converter turns the parts of the
// picture that changed since the one shown into canvas pixels at the size
// they are shown, and only those go onto the canvas: a typed glyph costs a
// sliver of the picture, full motion one conversion per picture, and the
// canvas never scales.
export class VideoPipeline {
  readonly canvas: HTMLCanvasElement;
  // What is drawn on: the canvas's OffscreenCanvas where the engine offers
  // one, else the canvas itself. An OffscreenCanvas hands each drawn picture
  // to the compositor as a frame of its own; a canvas element's changes are
  // painted into the page's tiles again, and those composited, on every
  // picture (some 4 % of a core more at 10 changes a second without a GPU).
  readonly surface: HTMLCanvasElement | OffscreenCanvas;
  readonly ctx: Context2D | null;
  decoder: VideoDecoder | null = null;
  codec = "";
  gotKey = false;
  pending: Pending | null = null;
  raf = 0;
  cursor: { x: number; y: number } | null = null;
  frameWidth = 0;
  frameHeight = 0;
  // The sequence of the last packet handed to the decoder. A delta that does
  // not follow it exactly refers to a picture the decoder never saw (dropped
  // on the way or out of order), and a keyframe at or below it is older than
  // the picture shown, so neither is decoded.
  lastSequence: number | null = null;
  onError: (text: string) => void = () => {};
  onNeedKeyframe: () => void = () => {};
  private converter: PictureConverter | null = null;
  private image: ImageData | null = null;
  private shown: Shown | null = null;
  private copies = 0; // copies started
  private newestCopy = 0; // the newest copy that became pending
  private spare: Uint8Array[] = [];
  private behindSince: number | null = null;
  private destroyed = false;
  private readonly behindMs: number;

  constructor(
    canvas: HTMLCanvasElement,
    private readonly host: PipelineHost = browserHost(),
    options: PipelineOptions = {},
  ) {
    this.canvas = canvas;
    this.surface = offscreenOf(canvas) ?? canvas;
    this.ctx = this.surface.getContext("2d", { alpha: false }) as Context2D | null;
    this.behindMs = options.behindMs ?? DECODE_BEHIND_MS;
  }

  async init(): Promise<boolean> {
    const Decoder = this.host.VideoDecoder;
    if (!Decoder) {
      this.onError("WebCodecs (VideoDecoder) ist in dieser WebView nicht verfügbar.");
      return false;
    }
    const converter = this.host.converter();
    for (const codec of CODEC_CANDIDATES) {
      let supported = false;
      try {
        supported = (await Decoder.isConfigSupported({ codec })).supported === true;
      } catch {
        supported = false;
      }
      if (supported) {
        this.codec = codec;
        break;
      }
    }
    this.converter = await converter;
    if (this.destroyed) {
      this.converter = null;
      return false;
    }
    if (!this.codec) {
      this.onError("Kein H.264-Decoder verfügbar.");
      return false;
    }
    this.create();
    return true;
  }

  create() {
    const Decoder = this.host.VideoDecoder!;
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    const decoder: VideoDecoder = new Decoder({
      output: (picture) => this.present(picture),
      error: (error) => {
        // A decoder already replaced or released reports nothing more.
        if (this.decoder !== decoder || this.destroyed) return;
        this.onError(`Decoder: ${describe(error)}`);
        this.gotKey = false;
        this.create();
        this.onNeedKeyframe();
      },
    });
    this.decoder = decoder;
    // Without a description the decoder reads Annex B with the parameter sets
    // in band, as the peer's encoder sends them with every keyframe.
    decoder.configure({ codec: this.codec, optimizeForLatency: true });
    this.gotKey = false;
    this.behindSince = null;
  }

  push(frame: Frame) {
    const decoder = this.decoder;
    if (!decoder || decoder.state !== "configured") return;
    // Watched at every packet, also those dropped below.
    const behind = this.behind(decoder);
    if (!this.gotKey && !frame.keyframe) {
      this.onNeedKeyframe();
      return;
    }
    const last = this.lastSequence;
    // A keyframe numbered 1 is a new count from the peer (its streaming task
    // started again); any other frame at or below the last one handed over
    // was overtaken on the way, and showing it would put an older picture up.
    const restartsCount = frame.keyframe && frame.sequence === FIRST_SEQUENCE;
    const stale = last !== null && frame.sequence <= last && !restartsCount;
    if (!stale) {
      this.frameWidth = frame.width;
      this.frameHeight = frame.height;
      this.cursor = frame.cursor;
    }
    const gap = !frame.keyframe && last !== null && frame.sequence !== last + 1;
    if (stale || gap) {
      this.restartAtKeyframe();
      return;
    }
    this.gotKey = true;
    if (behind && !frame.keyframe) {
      this.restartAtKeyframe();
      return;
    }
    // A keyframe starts the stream afresh: the decoder gets the time again
    // to work off what waits before it.
    if (frame.keyframe) this.behindSince = null;
    try {
      decoder.decode(
        new this.host.EncodedVideoChunk({
          type: frame.keyframe ? "key" : "delta",
          timestamp: frame.sequence * 1000,
          data: frame.data,
        }),
      );
      this.lastSequence = frame.sequence;
    } catch (error) {
      this.onError(`decode: ${describe(error)}`);
      this.restartAtKeyframe();
    }
  }

  // Whether the decoder has held too many requests for too long.
  private behind(decoder: VideoDecoder): boolean {
    if (decoder.decodeQueueSize <= MAX_PENDING_DECODES) {
      this.behindSince = null;
      return false;
    }
    const now = this.host.now();
    if (this.behindSince === null) this.behindSince = now;
    return now - this.behindSince >= this.behindMs;
  }

  present(picture: VideoFrame) {
    if (this.destroyed) {
      picture.close();
      return;
    }
    if (!this.converter) {
      this.hold({ frame: picture });
      return;
    }
    // Read before the picture is closed.
    const width = picture.visibleRect?.width ?? 0;
    const height = picture.visibleRect?.height ?? 0;
    const colour = colourOf(picture.colorSpace);
    // Copies finish in the order they started; one overtaken by a newer
    // picture is dropped.
    const copy = ++this.copies;
    const planes = this.buffer(picture.allocationSize());
    picture.copyTo(planes).then(
      (layout) => {
        picture.close();
        if (this.destroyed || copy < this.newestCopy) {
          this.keepSpare(planes);
          return;
        }
        this.newestCopy = copy;
        this.hold({ planes, layout: layout.map((p) => ({ offset: p.offset, stride: p.stride })), width, height, colour });
      },
      () => {
        this.keepSpare(planes);
        if (this.destroyed || copy < this.newestCopy) {
          picture.close();
          return;
        }
        this.newestCopy = copy;
        this.hold({ frame: picture });
      },
    );
  }

  private hold(next: Pending) {
    if (this.pending) this.release(this.pending);
    this.pending = next;
    if (this.raf === 0) this.raf = this.host.requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.raf = 0;
    const next = this.pending;
    if (!next) return;
    this.pending = null;
    const ctx = this.ctx;
    if (!ctx) {
      this.release(next);
      return;
    }
    const ratio = this.host.pixelRatio() || 1;
    const backingWidth = Math.round(this.canvas.clientWidth * ratio);
    const backingHeight = Math.round(this.canvas.clientHeight * ratio);
    if (this.surface.width !== backingWidth || this.surface.height !== backingHeight) {
      // A new size clears the canvas: all of it is painted again.
      this.surface.width = backingWidth;
      this.surface.height = backingHeight;
      this.shown = null;
    }
    const rect = this.imageRect();
    const device = { x: rect.x * ratio, y: rect.y * ratio, w: rect.w * ratio, h: rect.h * ratio };
    const cursor = this.cursor ? { x: device.x + this.cursor.x * device.w, y: device.y + this.cursor.y * device.h } : null;
    const dest = {
      left: Math.round(device.x),
      top: Math.round(device.y),
      right: Math.round(device.x + device.w),
      bottom: Math.round(device.y + device.h),
    };
    const before = this.shown;
    this.shown = null;
    if (next.frame) {
      try {
        this.drawWhole(ctx, next.frame, device, cursor, ratio);
      } finally {
        next.frame.close();
      }
      this.shown = { backingWidth, backingHeight, dest, converted: false, cursor };
    } else {
      this.drawConverted(ctx, next, before, dest, cursor, ratio);
      this.shown = { backingWidth, backingHeight, dest, converted: true, cursor };
    }
  }

  // The whole picture as the webview draws it: the way without a converter.
  private drawWhole(
    ctx: Context2D,
    picture: VideoFrame,
    device: Rect,
    cursor: { x: number; y: number } | null,
    ratio: number,
  ) {
    ctx.fillStyle = LETTERBOX_COLOUR;
    ctx.fillRect(0, 0, this.surface.width, this.surface.height);
    ctx.drawImage(picture, device.x, device.y, device.w, device.h);
    if (cursor) this.drawCursor(ctx, cursor.x, cursor.y, ratio);
  }

  private drawConverted(
    ctx: Context2D,
    next: Extract<Pending, { planes: Uint8Array }>,
    before: Shown | null,
    dest: Area,
    cursor: { x: number; y: number } | null,
    ratio: number,
  ) {
    const converter = this.converter!;
    const dstWidth = Math.max(1, dest.right - dest.left);
    const dstHeight = Math.max(1, dest.bottom - dest.top);
    const geometry: Geometry = {
      srcWidth: next.width,
      srcHeight: next.height,
      layout: next.layout,
      planesSize: next.planes.length,
      dstWidth,
      dstHeight,
      colour: next.colour,
    };
    const place = { ...dest, right: dest.left + dstWidth, bottom: dest.top + dstHeight };
    const samePlace =
      before !== null &&
      before.converted &&
      before.backingWidth === this.surface.width &&
      before.backingHeight === this.surface.height &&
      before.dest.left === dest.left &&
      before.dest.top === dest.top &&
      before.dest.right === dest.right &&
      before.dest.bottom === dest.bottom &&
      this.image !== null &&
      converter.fits(geometry);
    if (!converter.fits(geometry) || !this.image) {
      converter.prepare(geometry);
      this.image = this.host.imageData(converter.pixels(), dstWidth, dstHeight);
    }
    converter.load(next.planes);
    // The converter has its own copy now.
    this.keepSpare(next.planes);
    // The converter still holds the picture shown, loaded at its draw.
    const changed = samePlace ? converter.changedSincePrevious() : null;
    if (!changed) {
      converter.convert(0, dstHeight);
      ctx.fillStyle = LETTERBOX_COLOUR;
      ctx.fillRect(0, 0, this.surface.width, this.surface.height);
      ctx.putImageData(this.image!, place.left, place.top);
      if (cursor) this.drawCursor(ctx, cursor.x, cursor.y, ratio);
      return;
    }
    const bands = outputBands(changed, next.width, next.height, dstWidth, dstHeight).map((b) => ({
      top: b.top + place.top,
      bottom: b.bottom + place.top,
      left: b.left + place.left,
      right: b.right + place.left,
    }));
    for (const band of bands) converter.convert(band.top - place.top, band.bottom - place.top);
    const reach = (tip: { x: number; y: number }): Area => ({
      top: Math.floor(tip.y - CURSOR_REACH.above * ratio),
      bottom: Math.ceil(tip.y + CURSOR_REACH.below * ratio),
      left: Math.floor(tip.x - CURSOR_REACH.left * ratio),
      right: Math.ceil(tip.x + CURSOR_REACH.right * ratio),
    });
    const moved = before!.cursor?.x !== cursor?.x || before!.cursor?.y !== cursor?.y;
    const areas = [...bands];
    if (moved && before!.cursor) areas.push(reach(before!.cursor));
    // The pointer is painted over fresh pixels only: drawn twice, its
    // smoothed edges would darken.
    const under = cursor ? reach(cursor) : null;
    const crossed = under !== null && areas.some((a) => overlaps(a, under));
    if (under && (moved || crossed)) areas.push(under);
    for (const area of areas) this.repaint(ctx, area, place);
    if (cursor && (moved || crossed)) this.drawCursor(ctx, cursor.x, cursor.y, ratio);
  }

  // Paints an area of the canvas as a whole draw would: the converted
  // picture where it lies, the letterbox colour around it.
  private repaint(ctx: Context2D, area: Area, place: Area) {
    const canvasArea = intersect(area, { top: 0, left: 0, bottom: this.surface.height, right: this.surface.width });
    if (!canvasArea) return;
    const inside = intersect(canvasArea, place);
    if (!inside || inside.top > canvasArea.top || inside.bottom < canvasArea.bottom || inside.left > canvasArea.left || inside.right < canvasArea.right) {
      ctx.fillStyle = LETTERBOX_COLOUR;
      ctx.fillRect(canvasArea.left, canvasArea.top, canvasArea.right - canvasArea.left, canvasArea.bottom - canvasArea.top);
    }
    if (inside)
      ctx.putImageData(
        this.image!,
        place.left,
        place.top,
        inside.left - place.left,
        inside.top - place.top,
        inside.right - inside.left,
        inside.bottom - inside.top,
      );
  }

  private release(pending: Pending) {
    if (pending.frame) pending.frame.close();
    else this.keepSpare(pending.planes);
  }

  private keepSpare(planes: Uint8Array) {
    if (this.spare.length < SPARE_PLANES && !this.spare.includes(planes)) this.spare.push(planes);
  }

  private buffer(size: number): Uint8Array {
    while (this.spare.length > 0) {
      const reused = this.spare.pop()!;
      if (reused.length === size) return reused;
    }
    return new Uint8Array(size);
  }

  imageRect(): Rect {
    return fitRect(this.canvas.clientWidth, this.canvas.clientHeight, this.frameWidth, this.frameHeight);
  }

  // Stops drawing and lets go of the decoder, the converter and every
  // picture; what the canvas shows stays.
  destroy() {
    this.destroyed = true;
    if (this.raf !== 0) this.host.cancelAnimationFrame(this.raf);
    this.raf = 0;
    if (this.pending) this.release(this.pending);
    this.pending = null;
    this.shown = null;
    this.spare = [];
    this.converter = null;
    this.image = null;
    const decoder = this.decoder;
    this.decoder = null;
    if (decoder && decoder.state !== "closed") decoder.close();
    // The canvas's pixels too: a window that stays open after its session
    // shows only its end.
    this.surface.width = 0;
    this.surface.height = 0;
  }

  private restartAtKeyframe() {
    this.gotKey = false;
    this.onNeedKeyframe();
  }

  // The tip at (x, y) in device pixels.
  private drawCursor(ctx: Context2D, x: number, y: number, ratio: number) {
    ctx.beginPath();
    CURSOR_ARROW.forEach(([dx, dy], index) => {
      const px = x + dx * ratio;
      const py = y + dy * ratio;
      if (index === 0) ctx.moveTo(px, py);
      else ctx.lineTo(px, py);
    });
    ctx.closePath();
    ctx.fillStyle = CURSOR_FILL;
    ctx.fill();
    ctx.lineWidth = CURSOR_LINE_WIDTH * ratio;
    ctx.strokeStyle = CURSOR_OUTLINE;
    ctx.stroke();
  }
}
