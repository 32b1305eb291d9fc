import { bench, describe } from "vitest";
import { messageBytes, parseFramePacket } from "../src/client/frame-packet";

// The session window parses every frame-channel message; this is the cost per
// frame on top of the decoder, for a small P-frame and a dense-text keyframe.
function packet(payload: number) {
  const bytes = new Uint8Array(25 + payload);
  bytes[0] = 3;
  new DataView(bytes.buffer).setUint32(9, 1920, true);
  return bytes.buffer;
}

describe.each([
  ["4 KB frame", packet(4 * 1024)],
  ["280 KB keyframe", packet(280 * 1024)],
])("%s", (_name, buffer) => {
  bench("wrap and parse one message", () => {
    parseFramePacket(messageBytes(buffer));
  });
});
