import type { Frame } from "../client/types";
import { changedRows, type Area, type PlaneLayout } from "./changed-rows";
import { redrawBands } from "./redraw-bands";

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

// More decode requests than this waiting in the decoder and the stream is
// behind: deltas are dropped until the next keyframe.
export const MAX_PENDING_DECODES = 6;

// The sequence of the first frame the peer's streaming task sends.
export const FIRST_SEQUENCE = 1;

// A whole picture drawn slower than this (milliseconds) makes the pipeline
// redraw only what changed from then on.
export const SLOW_DRAW_MS = 4;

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
  // A part of the picture as a picture of its own, sharing its memory.
  crop(picture: VideoFrame, area: Area): VideoFrame;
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
    crop: (picture, area) => {
      const visible = picture.visibleRect!;
      return new VideoFrame(picture, {
        visibleRect: {
          x: visible.x + area.left,
          y: visible.y + area.top,
          width: area.right - area.left,
          height: area.bottom - area.top,
        },
      });
    },
  };
}

// A decoded picture waiting to be drawn, with a copy of its planes once the
// pipeline redraws only what changed.
interface Pending {
  picture: VideoFrame;
  planes: Uint8Array | null;
  layout: readonly PlaneLayout[] | null;
}

// What the canvas shows: the geometry it was drawn with, the planes of the
// picture (when copied) and where the pointer was drawn.
interface Shown {
  backingWidth: number;
  backingHeight: number;
  pictureWidth: number;
  pictureHeight: number;
  frameWidth: number;
  frameHeight: number;
  planes: Uint8Array | null;
  cursor: { x: number; y: number } | null; // the tip, in device pixels
}

const describe = (error: unknown) =>
  typeof error === "object" && error !== null && typeof (error as Error).message === "string"
    ? (error as Error).message
    : String(error);

// Decodes one session's access units with WebCodecs and paints them,
// letterboxed, with the remote pointer on top. Everything runs on the page's
// one script thread; the decoder only queues.
//
// Where drawing a whole picture takes longer than `slowDrawMs` (a webview
// that converts and scales pictures on the CPU: tens of milliseconds for
// 1080p), each decoded picture's planes are copied and only the parts of
// the canvas whose picture pixels changed are drawn again, so a typed glyph
// costs a sliver of the picture instead of all of it.
export class VideoPipeline {
  readonly canvas: HTMLCanvasElement;
  readonly ctx: CanvasRenderingContext2D | null;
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
  // Whether the last whole picture drawn took longer than slowDrawMs.
  redrawsChanges = false;
  private shown: Shown | null = null;
  private copies = 0; // copies started
  private newestCopy = 0; // the newest copy that became pending
  private spare: Uint8Array[] = [];
  private destroyed = false;

  constructor(
    canvas: HTMLCanvasElement,
    private readonly host: PipelineHost = browserHost(),
    private readonly slowDrawMs = SLOW_DRAW_MS,
  ) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false });
  }

  async init(): Promise<boolean> {
    const Decoder = this.host.VideoDecoder;
    if (!Decoder) {
      this.onError("WebCodecs (VideoDecoder) ist in dieser WebView nicht verfügbar.");
      return false;
    }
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
    if (this.destroyed) return false;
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
  }

  push(frame: Frame) {
    const decoder = this.decoder;
    if (!decoder || decoder.state !== "configured") return;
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
    if (decoder.decodeQueueSize > MAX_PENDING_DECODES && !frame.keyframe) {
      this.restartAtKeyframe();
      return;
    }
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

  present(picture: VideoFrame) {
    if (this.destroyed) {
      picture.close();
      return;
    }
    if (!this.redrawsChanges) {
      this.hold({ picture, planes: null, layout: null });
      return;
    }
    // Copies finish in the order they started; one overtaken by a newer
    // picture is dropped.
    const copy = ++this.copies;
    const planes = this.buffer(picture.allocationSize());
    picture.copyTo(planes).then(
      (layout) => {
        if (this.destroyed || copy < this.newestCopy) {
          picture.close();
          this.spare.push(planes);
          return;
        }
        this.newestCopy = copy;
        this.hold({ picture, planes, layout });
      },
      () => {
        if (this.destroyed || copy < this.newestCopy) {
          picture.close();
          return;
        }
        this.newestCopy = copy;
        this.hold({ picture, planes: null, layout: null });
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
    if (this.canvas.width !== backingWidth || this.canvas.height !== backingHeight) {
      this.canvas.width = backingWidth;
      this.canvas.height = backingHeight;
    }
    const rect = this.imageRect();
    const device = { x: rect.x * ratio, y: rect.y * ratio, w: rect.w * ratio, h: rect.h * ratio };
    const cursor = this.cursor ? { x: device.x + this.cursor.x * device.w, y: device.y + this.cursor.y * device.h } : null;
    const { picture } = next;
    const pictureWidth = picture.visibleRect?.width ?? 0;
    const pictureHeight = picture.visibleRect?.height ?? 0;
    const shown = this.shown;
    const sameGeometry =
      shown !== null &&
      shown.backingWidth === backingWidth &&
      shown.backingHeight === backingHeight &&
      shown.pictureWidth === pictureWidth &&
      shown.pictureHeight === pictureHeight &&
      shown.frameWidth === this.frameWidth &&
      shown.frameHeight === this.frameHeight;
    const changed =
      sameGeometry && shown.planes && next.planes && next.layout
        ? changedRows(shown.planes, next.planes, next.layout, pictureWidth, pictureHeight)
        : null;
    try {
      if (changed && shown) this.drawChanged(ctx, picture, changed, shown.cursor, cursor, device, ratio);
      else this.drawWhole(ctx, picture, device, cursor, ratio);
    } finally {
      picture.close();
    }
    if (shown?.planes) this.spare.push(shown.planes);
    this.shown = {
      backingWidth,
      backingHeight,
      pictureWidth,
      pictureHeight,
      frameWidth: this.frameWidth,
      frameHeight: this.frameHeight,
      planes: next.planes,
      cursor,
    };
  }

  private drawWhole(
    ctx: CanvasRenderingContext2D,
    picture: VideoFrame,
    device: Rect,
    cursor: { x: number; y: number } | null,
    ratio: number,
  ) {
    const start = this.host.now();
    ctx.fillStyle = LETTERBOX_COLOUR;
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.drawImage(picture, device.x, device.y, device.w, device.h);
    this.redrawsChanges = this.host.now() - start > this.slowDrawMs;
    if (cursor) this.drawCursor(ctx, cursor.x, cursor.y, ratio);
  }

  // Repaints the parts of the canvas the changed picture pixels reach, and
  // the pointer's where it moved or a repaint crossed it.
  private drawChanged(
    ctx: CanvasRenderingContext2D,
    picture: VideoFrame,
    changed: Area[],
    before: { x: number; y: number } | null,
    cursor: { x: number; y: number } | null,
    device: Rect,
    ratio: number,
  ) {
    const reach = (tip: { x: number; y: number }): Area => ({
      top: tip.y - CURSOR_REACH.above * ratio,
      bottom: tip.y + CURSOR_REACH.below * ratio,
      left: tip.x - CURSOR_REACH.left * ratio,
      right: tip.x + CURSOR_REACH.right * ratio,
    });
    const width = picture.visibleRect?.width ?? 0;
    const height = picture.visibleRect?.height ?? 0;
    const bandsFor = (extra: Area[]) =>
      redrawBands(changed, extra, device, width, height, this.canvas.width, this.canvas.height);
    const moved = before?.x !== cursor?.x || before?.y !== cursor?.y;
    const extra: Area[] = moved && before ? [reach(before)] : [];
    let bands = bandsFor(extra);
    // The pointer is painted over fresh pixels only: drawn twice, its
    // smoothed edges would darken.
    const under = cursor ? reach(cursor) : null;
    const crossed =
      under !== null &&
      bands.some(
        ({ canvas: b }) => b.top < under.bottom && under.top < b.bottom && b.left < under.right && under.left < b.right,
      );
    if (under && (moved || crossed)) bands = bandsFor([...extra, under]);
    for (const { canvas: area, source } of bands) {
      const w = area.right - area.left;
      const h = area.bottom - area.top;
      ctx.save();
      ctx.beginPath();
      ctx.rect(area.left, area.top, w, h);
      ctx.clip();
      ctx.fillStyle = LETTERBOX_COLOUR;
      ctx.fillRect(area.left, area.top, w, h);
      if (source) {
        const part = this.host.crop(picture, source);
        const sx = device.w / width;
        const sy = device.h / height;
        try {
          ctx.drawImage(
            part,
            device.x + source.left * sx,
            device.y + source.top * sy,
            (source.right - source.left) * sx,
            (source.bottom - source.top) * sy,
          );
        } finally {
          part.close();
        }
      }
      ctx.restore();
    }
    if (cursor && (moved || crossed)) this.drawCursor(ctx, cursor.x, cursor.y, ratio);
  }

  private release(pending: Pending) {
    pending.picture.close();
    if (pending.planes) this.spare.push(pending.planes);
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

  destroy() {
    this.destroyed = true;
    if (this.raf !== 0) this.host.cancelAnimationFrame(this.raf);
    this.raf = 0;
    if (this.pending) this.release(this.pending);
    this.pending = null;
    this.shown = null;
    this.spare = [];
    const decoder = this.decoder;
    this.decoder = null;
    if (decoder && decoder.state !== "closed") decoder.close();
  }

  private restartAtKeyframe() {
    this.gotKey = false;
    this.onNeedKeyframe();
  }

  // The tip at (x, y) in device pixels.
  private drawCursor(ctx: CanvasRenderingContext2D, x: number, y: number, ratio: number) {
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
