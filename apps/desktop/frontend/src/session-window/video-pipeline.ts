import type { Frame } from "../client/types";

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

// More decode requests than this waiting in the decoder and the stream is
// behind: deltas are dropped until the next keyframe.
export const MAX_PENDING_DECODES = 6;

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

// What the pipeline needs of the webview; tests hand in a fake decoder and a
// hand-driven animation frame.
export interface PipelineHost {
  VideoDecoder?: {
    new (init: VideoDecoderInit): VideoDecoder;
    isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport>;
  };
  EncodedVideoChunk: new (init: EncodedVideoChunkInit) => EncodedVideoChunk;
  requestAnimationFrame(callback: () => void): number;
  cancelAnimationFrame(handle: number): void;
  pixelRatio(): number;
}

export function browserHost(): PipelineHost {
  const scope = globalThis as unknown as Partial<PipelineHost> & { devicePixelRatio?: number };
  return {
    VideoDecoder: scope.VideoDecoder,
    EncodedVideoChunk: scope.EncodedVideoChunk as PipelineHost["EncodedVideoChunk"],
    requestAnimationFrame: (callback) => requestAnimationFrame(callback),
    cancelAnimationFrame: (handle) => cancelAnimationFrame(handle),
    pixelRatio: () => globalThis.devicePixelRatio,
  };
}

const describe = (error: unknown) =>
  typeof error === "object" && error !== null && typeof (error as Error).message === "string"
    ? (error as Error).message
    : String(error);

// Decodes one session's access units with WebCodecs and paints them,
// letterboxed, with the remote pointer on top. Everything runs on the page's
// one script thread; the decoder only queues.
export class VideoPipeline {
  readonly canvas: HTMLCanvasElement;
  readonly ctx: CanvasRenderingContext2D | null;
  decoder: VideoDecoder | null = null;
  codec = "";
  gotKey = false;
  pending: VideoFrame | null = null;
  raf = 0;
  cursor: { x: number; y: number } | null = null;
  frameWidth = 0;
  frameHeight = 0;
  // The sequence of the last packet handed to the decoder. A delta that does
  // not follow it exactly refers to a picture the decoder never saw (dropped
  // on the way or out of order), so it is not decoded.
  lastSequence: number | null = null;
  onError: (text: string) => void = () => {};
  onNeedKeyframe: () => void = () => {};
  private destroyed = false;

  constructor(
    canvas: HTMLCanvasElement,
    private readonly host: PipelineHost = browserHost(),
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
    const stale = !frame.keyframe && last !== null && frame.sequence <= last;
    if (!stale) {
      this.frameWidth = frame.width;
      this.frameHeight = frame.height;
      this.cursor = frame.cursor;
    }
    // A keyframe stands on its own and restarts the count, also when the
    // peer's counter started again.
    if (!frame.keyframe && last !== null && frame.sequence !== last + 1) {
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
    this.pending?.close();
    this.pending = picture;
    if (this.raf === 0) this.raf = this.host.requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.raf = 0;
    const picture = this.pending;
    if (!picture) return;
    this.pending = null;
    const ctx = this.ctx;
    if (!ctx) {
      picture.close();
      return;
    }
    const ratio = this.host.pixelRatio() || 1;
    const cssWidth = this.canvas.clientWidth;
    const cssHeight = this.canvas.clientHeight;
    const backingWidth = Math.round(cssWidth * ratio);
    const backingHeight = Math.round(cssHeight * ratio);
    if (this.canvas.width !== backingWidth || this.canvas.height !== backingHeight) {
      this.canvas.width = backingWidth;
      this.canvas.height = backingHeight;
    }
    ctx.fillStyle = LETTERBOX_COLOUR;
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    const rect = this.imageRect();
    try {
      ctx.drawImage(picture, rect.x * ratio, rect.y * ratio, rect.w * ratio, rect.h * ratio);
    } finally {
      picture.close();
    }
    if (this.cursor) this.drawCursor(ctx, rect.x + this.cursor.x * rect.w, rect.y + this.cursor.y * rect.h, ratio);
  }

  imageRect(): Rect {
    return fitRect(this.canvas.clientWidth, this.canvas.clientHeight, this.frameWidth, this.frameHeight);
  }

  destroy() {
    this.destroyed = true;
    if (this.raf !== 0) this.host.cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.pending?.close();
    this.pending = null;
    const decoder = this.decoder;
    this.decoder = null;
    if (decoder && decoder.state !== "closed") decoder.close();
  }

  private restartAtKeyframe() {
    this.gotKey = false;
    this.onNeedKeyframe();
  }

  private drawCursor(ctx: CanvasRenderingContext2D, x: number, y: number, ratio: number) {
    ctx.beginPath();
    CURSOR_ARROW.forEach(([dx, dy], index) => {
      const px = (x + dx) * ratio;
      const py = (y + dy) * ratio;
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
