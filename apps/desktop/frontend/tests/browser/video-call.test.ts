import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callsOf, launchBrowser, openPage, screenshot, type OpenedPage } from "./harness";
import { linkedNamespaces, namespacesUnavailable, type LinkedNamespaces } from "./netns";

// Two Chromiums, each in a network namespace of its own joined by a veth
// pair, with fake camera and microphone: the session window of the
// controlling device calls, the main window of the controlled device rings
// and answers. The fake shells' call signals are carried across by this
// process, as the two sessions carry them in the real program.

// Made when the file loads, so that a machine where they cannot be made
// skips the tests instead of failing them.
let unavailable = namespacesUnavailable();
let namespaces: LinkedNamespaces | null = null;
if (!unavailable) {
  try {
    namespaces = linkedNamespaces();
  } catch (error) {
    unavailable = `network namespaces cannot be made here (${String((error as { stderr?: unknown }).stderr ?? error).trim()})`;
  }
}
if (unavailable) console.warn(`video call browser tests skipped: ${unavailable}`);

const SESSION = 5;
const facts = {
  summary: { id: SESSION, role: "controller", peer_name: "Büro-PC", peer_id: 987654321, path: "lan", started_at_ms: 1 },
  monitors: [],
  permissions: { remote_control: true, view_only: false, clipboard: false, file_transfer: false, audio: false, restart: false, shutdown: false },
};
// Each side's fake shell hands its call signals to the test.
const shellSetup = `
  host.respond("session_info", ${JSON.stringify(facts)});
  host.respond("call_ice_servers", []);
  host.handle("session_command", (args) => {
    if (args.command && args.command.type === "call") window.carrySignal(args.command.signal);
    return null;
  });
`;

let browsers: Browser[] = [];

beforeAll(async () => {
  if (!namespaces) return;
  browsers = await Promise.all(
    namespaces.chromium.map((executablePath) =>
      launchBrowser({ executablePath, args: ["--use-fake-device-for-media-stream"] }),
    ),
  );
});
afterAll(async () => {
  await Promise.all(browsers.map((browser) => browser.close()));
  namespaces?.remove();
});

interface Pair {
  caller: OpenedPage; // the session window of the controlling device
  callee: OpenedPage; // the main window of the controlled device
}

function deliver(page: Page, role: "controller" | "controlled", signal: unknown) {
  return page.evaluate(
    ({ role, signal, id }) => {
      const host = (window as unknown as { host: { emit(n: string, p: unknown): void } }).host;
      const event = { kind: "call_signal", signal };
      host.emit(`session://${id}`, event);
      host.emit("core://event", { type: "session", id, role, peer_name: "Werkbank", peer_id: 123456789, event });
    },
    { role, signal, id: SESSION },
  );
}

async function openPair(callerPermissions = ["camera", "microphone"]): Promise<Pair> {
  const caller = await openPage(browsers[0], {
    query: `?session=${SESSION}`,
    proxied: true,
    permissions: callerPermissions,
    setup: shellSetup,
    width: 1280,
    height: 800,
  });
  const callee = await openPage(browsers[1], { proxied: true, permissions: ["camera", "microphone"], setup: shellSetup });
  await caller.page.exposeFunction("carrySignal", (signal: unknown) => void deliver(callee.page, "controlled", signal).catch(() => {}));
  await callee.page.exposeFunction("carrySignal", (signal: unknown) => void deliver(caller.page, "controller", signal).catch(() => {}));
  return { caller, callee };
}

async function closePair(pair: Pair) {
  await Promise.all([pair.caller.context.close(), pair.callee.context.close()]);
}

const panel = (page: Page, peer: string) => page.getByRole("dialog", { name: `Anruf mit ${peer}` });
const phaseOf = (page: Page, peer: string) => panel(page, peer).getAttribute("data-phase");

// The remote picture plays when frames arrive and its clock moves.
async function remoteVideoPlays(page: Page) {
  const video = page.locator('video[aria-label="Video der Gegenseite"]');
  await video.waitFor();
  const sample = () =>
    video.evaluate((element: HTMLVideoElement) => ({
      width: element.videoWidth,
      time: element.currentTime,
      paused: element.paused,
      audio: (element.srcObject as MediaStream | null)?.getAudioTracks().length ?? 0,
    }));
  await expect.poll(async () => (await sample()).width, { timeout: 10000 }).toBeGreaterThan(0);
  const first = await sample();
  await expect.poll(async () => (await sample()).time, { timeout: 10000 }).toBeGreaterThan(first.time);
  return sample();
}

async function ringAndAnswer(pair: Pair) {
  await pair.caller.page.getByRole("button", { name: "Videoanruf starten" }).click();
  await panel(pair.callee.page, "Werkbank").getByText("Eingehender Videoanruf").waitFor();
  await panel(pair.callee.page, "Werkbank").getByRole("button", { name: "Annehmen" }).click();
  await expect.poll(() => phaseOf(pair.caller.page, "Büro-PC"), { timeout: 15000 }).toBe("active");
  await expect.poll(() => phaseOf(pair.callee.page, "Werkbank"), { timeout: 15000 }).toBe("active");
}

// A call runs through ringing, ICE, real media and hang-up on both sides, each
// step with a bound of its own (up to 15 s); the whole test gets room for
// them on a loaded machine.
const CALL_LIMIT_MS = 90_000;

describe.skipIf(unavailable !== null)("video call between two browsers", () => {
  it("rings, connects with remote video on both sides, and hangs up on both", async () => {
    const pair = await openPair();
    try {
      await ringAndAnswer(pair);
      const atCaller = await remoteVideoPlays(pair.caller.page);
      const atCallee = await remoteVideoPlays(pair.callee.page);
      expect(atCaller).toMatchObject({ paused: false, audio: 1 });
      expect(atCallee).toMatchObject({ paused: false, audio: 1 });
      // Only the veth addresses were offered.
      const candidates = (await callsOf(pair.callee.page, "session_command"))
        .map((call) => (call.command as { signal: { type: string; candidate?: string } }).signal)
        .filter((signal) => signal.type === "ice" && signal.candidate)
        .map((signal) => signal.candidate!);
      expect(candidates.length).toBeGreaterThan(0);
      for (const candidate of candidates) expect(candidate).toContain(namespaces!.addresses[1]);
      await screenshot(pair.caller.page, "call-active-session-window");
      await screenshot(pair.callee.page, "call-active-main-window");

      await panel(pair.caller.page, "Büro-PC").getByRole("button", { name: "Auflegen" }).click();
      await panel(pair.caller.page, "Büro-PC").getByText("Anruf beendet").waitFor();
      await panel(pair.callee.page, "Werkbank").getByText("Anruf beendet").waitFor();
      expect(await panel(pair.callee.page, "Werkbank").getByRole("alert").count()).toBe(0);
      // the camera is released on both sides
      for (const page of [pair.caller.page, pair.callee.page]) {
        expect(await page.locator('video[aria-label="Eigenes Video"]').count()).toBe(0);
      }
      expect(pair.caller.errors.filter((e) => !e.includes("Frame-Kanal"))).toEqual([]);
    } finally {
      await closePair(pair);
    }
  }, CALL_LIMIT_MS);

  it("a declined call tells the caller; a call ended while ringing just ends", async () => {
    const pair = await openPair();
    try {
      const start = pair.caller.page.getByRole("button", { name: "Videoanruf starten" });
      await start.click();
      const ringing = panel(pair.callee.page, "Werkbank");
      await ringing.getByRole("button", { name: "Ablehnen" }).click();
      await panel(pair.caller.page, "Büro-PC").getByRole("alert").getByText("Die Gegenseite hat den Anruf abgelehnt.").waitFor();
      await ringing.getByText("Anruf beendet").waitFor();
      await panel(pair.caller.page, "Büro-PC").getByRole("button", { name: "Schließen" }).click();
      await ringing.getByRole("button", { name: "Schließen" }).click();
      await ringing.waitFor({ state: "detached" });

      await start.click();
      await panel(pair.callee.page, "Werkbank").getByText("Eingehender Videoanruf").waitFor();
      await panel(pair.caller.page, "Büro-PC").getByRole("button", { name: "Auflegen" }).click();
      await panel(pair.callee.page, "Werkbank").getByText("Anruf beendet").waitFor();
      expect(await panel(pair.callee.page, "Werkbank").getByRole("alert").count()).toBe(0);
    } finally {
      await closePair(pair);
    }
  }, CALL_LIMIT_MS);

  it("a caller whose camera is refused calls with audio only", async () => {
    const pair = await openPair(["microphone"]);
    try {
      await ringAndAnswer(pair);
      const callerPanel = panel(pair.caller.page, "Büro-PC");
      await callerPanel.getByTestId("camera-off").waitFor();
      expect(await callerPanel.getByRole("button", { name: "Kamera ein" }).getAttribute("aria-pressed")).toBe("true");
      // the callee hears the caller and sends its own picture
      const remoteAtCallee = pair.callee.page.locator('video[aria-label="Video der Gegenseite"]');
      await remoteAtCallee.waitFor();
      expect(await remoteAtCallee.evaluate((video: HTMLVideoElement) => (video.srcObject as MediaStream).getTracks().map((t) => t.kind))).toEqual(["audio"]);
      await remoteVideoPlays(pair.caller.page);
      await screenshot(pair.caller.page, "call-audio-only-session-window");
    } finally {
      await closePair(pair);
    }
  }, CALL_LIMIT_MS);
});
