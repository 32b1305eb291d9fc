import { describe, expect, it } from "vitest";
import { parseFramePacket } from "../frame-packet";
import { fakeShell, until } from "../../test-support/fake";
import { random } from "../../test-support/random";

describe("untrusted input", () => {
  it("frame packets of any length, content and offset parse or fail with RangeError only", () => {
    const next = random(0x5eed);
    const faults: string[] = [];
    for (let round = 0; round < 20000 && faults.length < 5; round++) {
      const offset = Math.floor(next() * 8);
      const length = Math.floor(next() * 64);
      const buffer = new Uint8Array(offset + length + Math.floor(next() * 8));
      for (let i = 0; i < buffer.length; i++) buffer[i] = Math.floor(next() * 256);
      const bytes = buffer.subarray(offset, offset + length);
      try {
        const frame = parseFramePacket(bytes);
        if (length < 25) faults.push(`round ${round}: ${length} bytes parsed`);
        else if (frame.data.byteLength !== length - 25 || frame.data.byteOffset !== offset + 25)
          faults.push(`round ${round}: payload view wrong`);
        else if ((frame.cursor === null) !== ((bytes[0] & 2) === 0)) faults.push(`round ${round}: cursor flag ignored`);
      } catch (error) {
        if (!(error instanceof RangeError) || length >= 25) faults.push(`round ${round}: ${String(error)}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it("replies and events that are not JSON, unknown ids and replies given twice do no harm", async () => {
    const { host, backend } = fakeShell();
    const seen: unknown[] = [];
    await backend.onEvent((event) => seen.push(event));
    await until(() => host.listening());
    const signal = (index: number, args: unknown[]) =>
      host.transport.onmessage!({ data: JSON.stringify({ type: 1, object: "kestavon", signal: index, args }) });
    signal(6, ["core://event", "{not json"]);
    signal(6, ["core://event", ""]);
    signal(6, ["core://event", "{\"type\":\"registered\",\"device_id\":1}"]);
    signal(5, [999, true, "1"]);
    host.respond("core_status", { a: 1 });
    const answer = backend.status();
    await expect(answer).resolves.toEqual({ a: 1 });
    signal(5, [1, false, "\"late\""]);
    expect(seen).toEqual([{ type: "registered", device_id: 1 }]);
  });
});
