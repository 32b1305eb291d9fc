import type { Frame } from "./types";

export const FRAME_HEADER_BYTES = 25;

const KEYFRAME = 1;
const CURSOR = 2;

// One frame-channel message. The header is read in place and `data` is a view
// into the same buffer, so a frame costs no copy of its access unit.
export function parseFramePacket(bytes: Uint8Array): Frame {
  if (bytes.byteLength < FRAME_HEADER_BYTES) {
    throw new RangeError(`frame packet of ${bytes.byteLength} bytes is shorter than its header`);
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const flags = view.getUint8(0);
  const sequence = view.getUint32(1, true) + view.getUint32(5, true) * 0x1_0000_0000;
  const cursor =
    (flags & CURSOR) !== 0 ? { x: view.getFloat32(17, true), y: view.getFloat32(21, true) } : null;
  return {
    keyframe: (flags & KEYFRAME) !== 0,
    sequence,
    width: view.getUint32(9, true),
    height: view.getUint32(13, true),
    cursor,
    data: bytes.subarray(FRAME_HEADER_BYTES),
  };
}

// A channel message as the frame parser takes it: binary buffers are wrapped,
// byte arrays used as they are, other arrays of numbers copied into bytes.
export function messageBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) {
    return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  }
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new TypeError("frame channel message is not binary");
}
