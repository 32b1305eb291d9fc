import "../../tests/support/fake-kestavon.js";
import type { FakeHost } from "../../tests/support/fake-kestavon";
import { Bridge } from "../client/bridge";
import { createBackend } from "../client/backend";

const api = (globalThis as unknown as { FakeKestavon: typeof import("../../tests/support/fake-kestavon").default })
  .FakeKestavon;

export const rejectWith = api.reject;
export const fakeReadyStatus = api.readyStatus;

// The page's real client over the fake shell.
export function fakeShell(options: { latency?: number } = {}) {
  const target: Record<string, unknown> = {};
  const host: FakeHost = api.install(target, options);
  const bridge = new Bridge(target);
  return { host, bridge, backend: createBackend(bridge) };
}

// Commands whose answer the test releases by hand, in any order.
export function deferredCommand(host: FakeHost, command: string) {
  const waiting: { args: Record<string, unknown>; resolve: (value: unknown) => void; reject: (value: unknown) => void }[] = [];
  host.handle(
    command,
    (args) =>
      new Promise((resolve) => {
        waiting.push({ args, resolve, reject: (value) => resolve(api.reject(value)) });
      }),
  );
  return waiting;
}

export const settle = (ms = 10) => new Promise((resolve) => setTimeout(resolve, ms));

// The limit only guards against a hang; a loaded machine may take long.
export async function until(check: () => boolean, timeoutMs = 10000) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > timeoutMs) throw new Error("condition not reached in time");
    await settle(2);
  }
}
