import { describe, expect, it } from "vitest";
import { messageBytes, parseFramePacket } from "../frame-packet";

function packet(opts: { flags: number; sequence: bigint; width: number; height: number; x: number; y: number; payload: number[] }) {
  const bytes = new Uint8Array(25 + opts.payload.length);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, opts.flags);
  view.setBigUint64(1, opts.sequence, true);
  view.setUint32(9, opts.width, true);
  view.setUint32(13, opts.height, true);
  view.setFloat32(17, opts.x, true);
  view.setFloat32(21, opts.y, true);
  bytes.set(opts.payload, 25);
  return bytes;
}

describe("parseFramePacket", () => {
  it("reads the header little-endian from a view that starts inside a larger buffer, without copying", () => {
    const inner = packet({ flags: 3, sequence: 2n ** 40n + 7n, width: 1920, height: 1080, x: 0.25, y: 0.75, payload: [0, 0, 0, 1, 0x65] });
    const buffer = new ArrayBuffer(inner.length + 13);
    const outer = new Uint8Array(buffer, 7, inner.length);
    outer.set(inner);
    new Uint8Array(buffer, 0, 7).fill(0xee);
    new Uint8Array(buffer, 7 + inner.length).fill(0xdd);

    const frame = parseFramePacket(outer);
    expect(frame).toMatchObject({ keyframe: true, sequence: 2 ** 40 + 7, width: 1920, height: 1080, cursor: { x: 0.25, y: 0.75 } });
    expect([...frame.data]).toEqual([0, 0, 0, 1, 0x65]);
    expect(frame.data.buffer).toBe(buffer);
    expect(frame.data.byteOffset).toBe(7 + 25);
  });

  it("gives an empty access unit for a packet of exactly 25 bytes", () => {
    const frame = parseFramePacket(packet({ flags: 1, sequence: 1n, width: 2, height: 2, x: 0, y: 0, payload: [] }));
    expect(frame.data.byteLength).toBe(0);
    expect(frame.keyframe).toBe(true);
  });

  it("ignores the cursor fields while the cursor bit is clear", () => {
    const frame = parseFramePacket(packet({ flags: 1, sequence: 9n, width: 8, height: 8, x: 0.5, y: 0.9, payload: [1] }));
    expect(frame.cursor).toBeNull();
    const plain = parseFramePacket(packet({ flags: 0, sequence: 9n, width: 8, height: 8, x: 0.5, y: 0.9, payload: [1] }));
    expect(plain.keyframe).toBe(false);
    expect(plain.cursor).toBeNull();
  });

  it("refuses a message shorter than the header", () => {
    expect(() => parseFramePacket(new Uint8Array(24))).toThrow(RangeError);
    expect(() => parseFramePacket(new Uint8Array(0))).toThrow(RangeError);
  });

  it("takes every binary form a channel can deliver", () => {
    const bytes = packet({ flags: 0, sequence: 5n, width: 1, height: 1, x: 0, y: 0, payload: [9] });
    expect(messageBytes(bytes)).toBe(bytes);
    expect(parseFramePacket(messageBytes(bytes.buffer)).sequence).toBe(5);
    expect(parseFramePacket(messageBytes([...bytes])).data[0]).toBe(9);
    expect(parseFramePacket(messageBytes(new DataView(bytes.buffer))).width).toBe(1);
    expect(() => messageBytes("text")).toThrow(TypeError);
  });
});
