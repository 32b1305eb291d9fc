import type { Frame } from "../../client/types";
import { PictureConverter } from "../convert/picture-converter";
import { CODEC_CANDIDATES, type PipelineHost } from "../video-pipeline";

// A stand-in for the webview's WebCodecs decoder and animation frames, driven
// by the test: it records what is decoded, reports the queue length the test
// sets, and delivers pictures and errors when told.

export interface FakePicture {
  id: number;
  closed: boolean;
  close(): void;
  visibleRect: { x: number; y: number; width: number; height: number };
  allocationSize(): number;
  copyTo(destination: Uint8Array): Promise<{ offset: number; stride: number }[]>;
  colorSpace: { matrix: string; fullRange: boolean };
}

// An I420 picture's planes, tightly packed, every byte `fill`.
export function i420Planes(width: number, height: number, fill = 16) {
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const layout = [
    { offset: 0, stride: width },
    { offset: width * height, stride: chromaWidth },
    { offset: width * height + chromaWidth * chromaHeight, stride: chromaWidth },
  ];
  const bytes = new Uint8Array(width * height + 2 * chromaWidth * chromaHeight).fill(fill);
  return { bytes, layout };
}

export class FakeDecoder {
  state: "unconfigured" | "configured" | "closed" = "unconfigured";
  decodeQueueSize = 0;
  config: VideoDecoderConfig | null = null;
  readonly chunks: { type: string; timestamp: number; data: Uint8Array }[] = [];
  throwOnDecode: string | null = null;

  constructor(readonly init: VideoDecoderInit) {}

  configure(config: VideoDecoderConfig) {
    this.config = config;
    this.state = "configured";
  }

  decode(chunk: { type: string; timestamp: number; data: Uint8Array }) {
    if (this.throwOnDecode) throw new Error(this.throwOnDecode);
    this.chunks.push(chunk);
  }

  close() {
    this.state = "closed";
  }

  fail(message: string) {
    this.init.error(new DOMException(message, "EncodingError"));
  }

  emit(picture: FakePicture) {
    this.init.output(picture as unknown as VideoFrame);
  }
}

// `converter: false` stands for a webview that cannot run the picture
// converter; otherwise the real one converts.
export function fakeWebCodecs(
  options: { supported?: readonly string[]; decoder?: boolean; pixelRatio?: number; converter?: boolean } = {},
) {
  const supported = new Set(options.supported ?? CODEC_CANDIDATES);
  const decoders: FakeDecoder[] = [];
  const asked: string[] = [];
  const frames = new Map<number, () => void>();
  let nextFrame = 1;
  let nextPicture = 1;
  const state = { pixelRatio: options.pixelRatio ?? 1, now: 0 };

  const Decoder = function (this: unknown, init: VideoDecoderInit) {
    const decoder = new FakeDecoder(init);
    decoders.push(decoder);
    return decoder;
  } as unknown as NonNullable<PipelineHost["VideoDecoder"]>;
  (Decoder as unknown as { isConfigSupported: unknown }).isConfigSupported = async (config: VideoDecoderConfig) => {
    asked.push(config.codec);
    return { supported: supported.has(config.codec), config };
  };

  const host: PipelineHost = {
    VideoDecoder: options.decoder === false ? undefined : Decoder,
    EncodedVideoChunk: class {
      constructor(init: EncodedVideoChunkInit) {
        Object.assign(this, init);
      }
    } as unknown as PipelineHost["EncodedVideoChunk"],
    requestAnimationFrame: (callback) => {
      const handle = nextFrame++;
      frames.set(handle, callback);
      return handle;
    },
    cancelAnimationFrame: (handle) => {
      frames.delete(handle);
    },
    pixelRatio: () => state.pixelRatio,
    now: () => state.now,
    converter: async () => (options.converter === false ? null : PictureConverter.create()),
    imageData: (pixels, width, height) => ({ data: pixels, width, height, colorSpace: "srgb" }) as unknown as ImageData,
  };

  function makePicture(
    width: number,
    height: number,
    planes: ReturnType<typeof i420Planes> | null,
    copy: "resolves" | "rejects" = "resolves",
  ): FakePicture {
    const content = planes ? { bytes: planes.bytes.slice(), layout: planes.layout } : null;
    return {
      id: nextPicture++,
      closed: false,
      close() {
        this.closed = true;
      },
      visibleRect: { x: 0, y: 0, width, height },
      colorSpace: { matrix: "smpte170m", fullRange: false },
      allocationSize: () => content?.bytes.length ?? 0,
      copyTo: async (destination) => {
        if (!content || copy === "rejects") throw new DOMException("no planes", "InvalidStateError");
        destination.set(content.bytes);
        return content.layout;
      },
    };
  }

  return {
    host,
    decoders,
    asked,
    state,
    current: () => decoders[decoders.length - 1],
    scheduledFrames: () => frames.size,
    // Runs the animation frames scheduled so far.
    runFrames() {
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback();
    },
    // A picture without planes: its copy fails.
    picture: (): FakePicture => makePicture(1920, 1080, null),
    // A picture showing these planes as they are now.
    i420: (width: number, height: number, planes: ReturnType<typeof i420Planes>, copy?: "resolves" | "rejects") =>
      makePicture(width, height, planes, copy),
  };
}

export const packet = (sequence: number, keyframe: boolean, extra: Partial<Frame> = {}): Frame => ({
  keyframe,
  sequence,
  width: 1920,
  height: 1080,
  cursor: null,
  data: new Uint8Array([0, 0, 0, 1, keyframe ? 0x65 : 0x41, sequence & 0xff]),
  ...extra,
});

// A 2D context that records what is painted, in device pixels.
export function recordingCanvas(cssWidth: number, cssHeight: number) {
  const painted: { op: string; args: unknown[]; style?: unknown }[] = [];
  const ctx = {
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    fillRect: (...args: unknown[]) => painted.push({ op: "fillRect", args, style: ctx.fillStyle }),
    drawImage: (...args: unknown[]) => painted.push({ op: "drawImage", args }),
    putImageData: (...args: unknown[]) => painted.push({ op: "putImageData", args }),
    save: () => painted.push({ op: "save", args: [] }),
    restore: () => painted.push({ op: "restore", args: [] }),
    rect: (...args: unknown[]) => painted.push({ op: "rect", args }),
    clip: () => painted.push({ op: "clip", args: [] }),
    beginPath: () => painted.push({ op: "beginPath", args: [] }),
    moveTo: (...args: unknown[]) => painted.push({ op: "moveTo", args }),
    lineTo: (...args: unknown[]) => painted.push({ op: "lineTo", args }),
    closePath: () => painted.push({ op: "closePath", args: [] }),
    fill: () => painted.push({ op: "fill", args: [], style: ctx.fillStyle }),
    stroke: () => painted.push({ op: "stroke", args: [ctx.lineWidth], style: ctx.strokeStyle }),
  };
  const contextOptions: unknown[] = [];
  const canvas = {
    width: 300,
    height: 150,
    clientWidth: cssWidth,
    clientHeight: cssHeight,
    getContext: (_kind: string, options: unknown) => {
      contextOptions.push(options);
      return ctx;
    },
  } as unknown as HTMLCanvasElement;
  return { canvas, painted, contextOptions, resize: (w: number, h: number) => Object.assign(canvas, { clientWidth: w, clientHeight: h }) };
}
