import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import { artifacts, callsOf, launchBrowser, openPage, screenshot } from "./harness";

// Real H.264 from the project's own encoder, written by the C++ tree's
// fixture program, through the page's frame channel into Chromium's WebCodecs
// decoder; the checks read the canvas's pixels.

const repo = resolve(__dirname, "../../../../..");

function fixtureProgram(): string | null {
  const dirs = process.env.KESTAVON_BUILD_DIR ? [process.env.KESTAVON_BUILD_DIR] : ["build/test", "build/dev"];
  for (const dir of dirs) {
    const program = resolve(repo, dir, "apps/desktop/shell/kestavon_frame_fixture");
    if (existsSync(program)) return program;
  }
  return null;
}

// The fixture as the channel's messages: 640×360, 30 frames, the first a keyframe.
function fixturePackets(program: string): Uint8Array[] {
  mkdirSync(artifacts, { recursive: true });
  const file = resolve(artifacts, "h264-fixture.bin");
  execFileSync(program, [file, "30"], { stdio: ["ignore", "ignore", "inherit"] });
  const bytes = readFileSync(file);
  const packets: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; ) {
    const length = bytes.readUInt32LE(at);
    packets.push(new Uint8Array(bytes.subarray(at + 4, at + 4 + length)));
    at += 4 + length;
  }
  return packets;
}

const program = fixtureProgram();
// Where the C++ tree was built for the test command, its fixture must be there.
const required = process.env.KESTAVON_BUILD_DIR !== undefined;
if (!program && !required) {
  console.warn("session-window browser tests skipped: no kestavon_frame_fixture in build/test or build/dev (build the C++ tree first)");
}

const facts = {
  summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 123456789, path: "lan", started_at_ms: 1 },
  monitors: [{ index: 0, name: "screen", width: 640, height: 360, primary: true }],
  permissions: { remote_control: true, view_only: false, clipboard: false, file_transfer: false, audio: false, restart: false, shutdown: false },
};

let browser: Browser;
let server: WebSocketServer;
let url = "";
let peers: WebSocket[] = [];
let packets: Uint8Array[] = [];

beforeAll(async () => {
  if (!program) {
    if (required) throw new Error(`kestavon_frame_fixture missing in ${process.env.KESTAVON_BUILD_DIR}`);
    return;
  }
  packets = fixturePackets(program);
  server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((done) => server.once("listening", () => done()));
  url = `ws://127.0.0.1:${(server.address() as { port: number }).port}/tok`;
  server.on("connection", (socket) => peers.push(socket));
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  if (server) {
    for (const client of server.clients) client.terminate();
    await new Promise<void>((done) => server.close(() => done()));
  }
});

// `clock`: a script run before the page's own that replaces its clock, so
// that each whole draw of the picture seems fast or slow.
async function sessionWindow(deviceScaleFactor: number, clock = "", fakeClock = false) {
  peers = [];
  // What the canvas shows, read back: the window draws through the canvas's
  // OffscreenCanvas, so the element itself has no context to read; a copy
  // of what it shows has.
  const setup = `
    globalThis.__shown = (x, y, w, h) => {
      const canvas = document.querySelector("canvas");
      const copy = document.createElement("canvas");
      copy.width = canvas.width;
      copy.height = canvas.height;
      const ctx = copy.getContext("2d");
      ctx.drawImage(canvas, 0, 0);
      return ctx.getImageData(x, y, w ?? copy.width, h ?? copy.height);
    };
    ${clock}
    host.frameChannelOffer = { url: ${JSON.stringify(url)}, channel: "tok" };
    host.respond("session_info", ${JSON.stringify(facts)});
    host.respond("session_frames", null);
    host.respond("session_command", null);
    host.respond("session_input", null);
  `;
  const opened = await openPage(browser, { width: 1000, height: 1000, deviceScaleFactor, query: "?session=5", setup, fakeClock });
  const start = Date.now();
  while ((await callsOf(opened.page, "session_frames")).length === 0 || peers.length === 0) {
    if (Date.now() - start > 10000) throw new Error("the window did not open its frame channel");
    await opened.page.waitForTimeout(20);
  }
  return { ...opened, peer: peers[0] };
}

// Paced like a live stream, so the decoder's queue stays short.
async function stream(page: Page, peer: WebSocket, frames: Uint8Array[]) {
  for (const frame of frames) {
    peer.send(frame);
    await page.waitForTimeout(25);
  }
}

// Frame by frame: each one is sent once it is on the canvas, so a machine
// busy with builds never fills the decoder's queue (which would drop deltas
// until a keyframe nobody sends here).
async function streamDrawn(page: Page, peer: WebSocket, count: number, scale: number) {
  for (let index = 0; index < count; index++) {
    peer.send(packets[index]);
    await waitForPixel(page, newPartOf(index, scale), BLACK, `frame ${index}`);
  }
}

// The centre of frame i's square (x 16 + 8i .. 48 + 8i, y 120 .. 152).
const squareOf = (index: number, scale = 1.5) => at(32 + 8 * index, 136, scale);
// A point frame i's square covers and frame i - 1's does not (the squares
// overlap by 24 of their 32 pixels, so a centre is black a frame early).
const newPartOf = (index: number, scale = 1.5) => at(44 + 8 * index, 136, scale);

type Rgb = [number, number, number];

// Samples of the canvas's backing store, in device pixels.
function pixels(page: Page, points: [number, number][]): Promise<Rgb[]> {
  return page.evaluate((points) => {
    const shown = (globalThis as unknown as { __shown: (x: number, y: number, w: number, h: number) => ImageData }).__shown;
    return points.map(([x, y]) => {
      const d = shown(x, y, 1, 1).data;
      return [d[0], d[1], d[2]] as [number, number, number];
    });
  }, points);
}

const near = (actual: Rgb, expected: Rgb, tolerance = 40) =>
  actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance);

// A point of the 640×360 picture in device pixels of the 1000×1000 canvas:
// the picture fills the width, 562.5 CSS pixels high from y 218.75.
const at = (x: number, y: number, scale = 1.5): [number, number] => [
  Math.round(x * (1000 / 640) * scale),
  Math.round((218.75 + y * (1000 / 640)) * scale),
];

const RED: Rgb = [255, 0, 0];
const GREEN: Rgb = [0, 255, 0];
const BLUE: Rgb = [0, 0, 255];
const WHITE: Rgb = [255, 255, 255];
const BLACK: Rgb = [0, 0, 0];
const BAR: Rgb = [5, 6, 10];

async function waitForPixel(page: Page, point: [number, number], colour: Rgb, what: string) {
  const start = Date.now();
  for (;;) {
    const [seen] = await pixels(page, [point]);
    if (near(seen, colour)) return;
    if (Date.now() - start > 10000) throw new Error(`${what} not drawn within 10 s: (${seen}) at (${point})`);
    await page.waitForTimeout(10);
  }
}

describe.skipIf(!program && !required)("session window with real H.264", () => {
  it("offers the decoder configurations the window tries", async () => {
    const { page, context } = await openPage(browser, { query: "?session=5", bridge: false });
    try {
      const supported = await page.evaluate(async () => {
        const codecs = ["avc1.42E01E", "avc1.42001E", "avc1.4D401E", "avc1.64001E"];
        return Promise.all(codecs.map(async (codec) => [codec, (await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true })).supported]));
      });
      expect(supported).toEqual([
        ["avc1.42E01E", true],
        ["avc1.42001E", true],
        ["avc1.4D401E", true],
        ["avc1.64001E", true],
      ]);
    } finally {
      await context.close();
    }
  });

  it("decodes every frame, letterboxes with the canvas colour and draws the pointer at its fixed size", async () => {
    const { page, context, peer, errors } = await sessionWindow(1.5);
    try {
      await streamDrawn(page, peer, packets.length, 1.5);
      await screenshot(page, "session-window-h264");
      const size = await page.evaluate(() => {
        const canvas = document.querySelector("canvas")!;
        return [canvas.width, canvas.height];
      });
      expect(size).toEqual([1500, 1500]);
      // Drawn through the canvas's OffscreenCanvas: the element gave its
      // control away, and what it shows is read back from it.
      const drawnOn = await page.evaluate(() => {
        try {
          document.querySelector("canvas")!.getContext("2d");
          return "the element";
        } catch {
          return "its OffscreenCanvas";
        }
      });
      expect(drawnOn).toBe("its OffscreenCanvas");
      const [barTop, barBottom, barEdge, pictureEdge] = await pixels(page, [
        [750, 40],
        [750, 1460],
        [375, 325],
        [375, 332],
      ]);
      expect(barTop).toEqual(BAR);
      expect(barBottom).toEqual(BAR);
      expect(barEdge).toEqual(BAR);
      expect(near(pictureEdge, RED, 60)).toBe(true);

      const samples = await pixels(page, [at(160, 60), at(480, 60), at(160, 300), at(480, 300), at(264, 136), at(32, 136)]);
      const expected: [string, Rgb][] = [
        ["top left", RED],
        ["top right", GREEN],
        ["bottom left", BLUE],
        ["bottom right", WHITE],
        ["the last frame's square", BLACK],
        ["where the square started", RED],
      ];
      expect(samples.map((rgb, i) => [expected[i][0], near(rgb, expected[i][1])])).toEqual(expected.map(([name]) => [name, true]));

      // The arrow: 18 CSS pixels high whatever the picture's scale, so 27
      // device pixels (with its outline a little more), over the blue quadrant.
      const arrow = await page.evaluate(() => {
        const shown = (globalThis as unknown as { __shown: (x: number, y: number, w: number, h: number) => ImageData }).__shown;
        const x0 = 130, y0 = 800, w = 60, h = 100;
        const d = shown(x0, y0, w, h).data;
        const rows: number[] = [];
        for (let y = 0; y < h; y++) {
          for (let x = 0; x < w; x++) {
            const i = (y * w + x) * 4;
            if (Math.abs(d[i]) + Math.abs(d[i + 1]) + Math.abs(d[i + 2] - 255) > 120) {
              rows.push(y);
              break;
            }
          }
        }
        return rows.length ? Math.max(...rows) - Math.min(...rows) + 1 : 0;
      });
      expect(arrow).toBeGreaterThanOrEqual(27);
      expect(arrow).toBeLessThanOrEqual(30);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("redrawing only what changed ends on the picture the engine itself draws whole", async () => {
    // One window converts the pictures itself and puts only what changed on
    // the canvas; the other cannot run the converter and has the engine draw
    // every picture whole. The two filters differ a little; a part left
    // stale (a square where none is any more) differs by far more.
    const puts = `
      globalThis.partialPuts = 0;
      for (const ctx of [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype]) {
        const put = ctx.putImageData;
        ctx.putImageData = function (...args) { if (args.length === 7) globalThis.partialPuts++; return put.apply(this, args); };
      }`;
    const noWasm = `WebAssembly.compile = () => Promise.reject(new Error("no WebAssembly here"));`;
    const changes = await sessionWindow(1, puts);
    const whole = await sessionWindow(1, noWasm);
    try {
      await streamDrawn(changes.page, changes.peer, packets.length, 1);
      await streamDrawn(whole.page, whole.peer, packets.length, 1);
      const canvasOf = (page: Page) =>
        page.evaluate(() => {
          const canvas = document.querySelector("canvas")!;
          const shown = (globalThis as unknown as { __shown: (x: number, y: number, w: number, h: number) => ImageData }).__shown;
          const { data } = shown(0, 0, canvas.width, canvas.height);
          let text = "";
          for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
          return btoa(text);
        });
      const [a, b] = [Buffer.from(await canvasOf(changes.page), "base64"), Buffer.from(await canvasOf(whole.page), "base64")];
      expect(a.length).toBe(1000 * 1000 * 4);
      expect(b.length).toBe(a.length);
      let worst = 0;
      let apart = 0;
      for (let i = 0; i < a.length; i++) {
        const d = Math.abs(a[i] - b[i]);
        worst = Math.max(worst, d);
        if (d > 48) apart++;
      }
      // Edges of the squares and quadrants land a pixel apart at most.
      expect(apart).toBeLessThan(3000);
      expect(worst).toBeLessThan(256);
      expect(await changes.page.evaluate(() => (globalThis as unknown as { partialPuts: number }).partialPuts)).toBeGreaterThan(0);
      expect(changes.errors).toEqual([]);
      expect(whole.errors).toEqual([]);
    } finally {
      await changes.context.close();
      await whole.context.close();
    }
  });

  it("schedules no drawing, timer or animation while no picture arrives, and draws an arriving one once", async () => {
    // From the first script on: what the page schedules and draws.
    const watch = `
      const seen = { frames: 0, timers: 0, draws: 0 };
      globalThis.seen = seen;
      const raf = window.requestAnimationFrame, timeout = window.setTimeout, interval = window.setInterval;
      window.requestAnimationFrame = function (f) { seen.frames++; return raf.call(this, f); };
      window.setTimeout = function (...args) { seen.timers++; return timeout.apply(this, args); };
      window.setInterval = function (...args) { seen.timers++; return interval.apply(this, args); };
      for (const ctx of [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype])
        for (const name of ["putImageData", "drawImage", "fillRect"]) {
          const original = ctx[name];
          ctx[name] = function (...args) { seen.draws++; return original.apply(this, args); };
        }`;
    const { page, context, peer, errors } = await sessionWindow(1, watch, true);
    try {
      await streamDrawn(page, peer, 20, 1);
      type Seen = { frames: number; timers: number; draws: number; mutations: number; animations: number };
      const sinceNow = () =>
        page.evaluate(() => {
          const g = globalThis as unknown as { seen: Seen; mutations: number; observer?: MutationObserver };
          Object.assign(g.seen, { frames: 0, timers: 0, draws: 0 });
          g.mutations = 0;
          g.observer ??= new MutationObserver((list) => (g.mutations += list.length));
          g.observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        });
      const seenSince = () =>
        page.evaluate(() => {
          const g = globalThis as unknown as { seen: Seen; mutations: number };
          return { ...g.seen, mutations: g.mutations, animations: document.getAnimations().length };
        });
      // The page's time stands still from here on but for the test's steps.
      // What the last picture scheduled runs out; then ten quiet seconds of
      // the page's own time pass at once.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
      await page.clock.runFor(1000);
      await sinceNow();
      await page.clock.runFor(10000);
      expect(await seenSince()).toEqual({ frames: 0, timers: 0, draws: 0, mutations: 0, animations: 0 });

      // The next picture is drawn in one animation frame, and then all is
      // quiet again.
      peer.send(packets[20]);
      await expect
        .poll(async () => {
          await page.clock.runFor(20);
          return (await seenSince()).draws;
        })
        .toBeGreaterThan(0);
      const drawn = await seenSince();
      expect(drawn.frames).toBe(1);
      await sinceNow();
      await page.clock.runFor(10000);
      expect(await seenSince()).toEqual({ frames: 0, timers: 0, draws: 0, mutations: 0, animations: 0 });
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("after a lost frame keeps the last whole picture and asks for a keyframe instead of showing a broken one", async () => {
    const { page, context, peer } = await sessionWindow(1);
    try {
      await streamDrawn(page, peer, 15, 1);
      await stream(page, peer, packets.slice(16));
      // The request follows the first frame after the gap; a loaded machine
      // may take a while to get there.
      const keyframeRequests = async () =>
        (await callsOf(page, "session_command")).filter(
          (call) => (call.command as { type: string }).type === "request_keyframe",
        ).length;
      await expect.poll(keyframeRequests, { timeout: 10000 }).toBeGreaterThanOrEqual(1);
      await page.waitForTimeout(300);
      // Frame 14's square stays; the frames after the lost one never reach the picture.
      const [square, later] = await pixels(page, [squareOf(14, 1), squareOf(29, 1)]);
      expect(near(square, BLACK)).toBe(true);
      expect(near(later, RED)).toBe(true);
    } finally {
      await context.close();
    }
  });

  it("sends a click once each way, keeps a drag released over the toolbar, and releases a held key when the canvas loses the focus", async () => {
    const { page, context } = await sessionWindow(1);
    try {
      const buttons = async () =>
        (await callsOf(page, "session_input"))
          .map((call) => call.event as { type: string; button?: number; pressed?: boolean; hid?: number })
          .filter((event) => event.type !== "mouse_move")
          .map((event) => (event.type === "key" ? `key ${event.hid} ${event.pressed}` : `button ${event.button} ${event.pressed}`));
      await page.mouse.click(500, 500);
      await page.mouse.click(500, 500, { button: "right" });
      // Pressed on the picture, released over the toolbar.
      await page.mouse.move(400, 600);
      await page.mouse.down();
      await page.mouse.move(500, 30, { steps: 5 });
      await page.mouse.up();
      await page.keyboard.down("AltLeft");
      await page.evaluate(() => (document.querySelector("canvas") as HTMLCanvasElement).blur());
      // The key's release comes last: once it is there, so is everything before it.
      await expect.poll(buttons, { timeout: 10000 }).toEqual([
        "button 0 true",
        "button 0 false",
        "button 2 true",
        "button 2 false",
        "button 0 true",
        "button 0 false",
        "key 226 true",
        "key 226 false",
      ]);
      await page.keyboard.up("AltLeft");
    } finally {
      await context.close();
    }
  });
});
