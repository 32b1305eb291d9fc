import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";

export const artifacts = resolve(__dirname, "../../test-artifacts");
const fakeBridge = resolve(__dirname, "../support/fake-kestavon.js");
const dist = resolve(__dirname, "../../dist");

const flags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// `executablePath` may name a wrapper that starts Chromium elsewhere (in a
// network namespace); `args` are added to the usual flags.
export function launchBrowser(options: { executablePath?: string; args?: string[] } = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: options.executablePath ?? "/usr/bin/chromium",
    headless: true,
    args: [...flags, ...(options.args ?? [])],
  });
}

export interface PageOptions {
  width?: number;
  height?: number;
  deviceScaleFactor?: number;
  theme?: string | null; // stored under kestavon.theme; null: nothing stored
  colorScheme?: "light" | "dark";
  reducedMotion?: "reduce" | "no-preference";
  bridge?: boolean; // false: a plain browser, no shell
  status?: Record<string, unknown>; // overrides of the fake core's status
  setup?: string; // script run in the page after the fake shell is installed; `host` is in scope
  query?: string;
  // The bundle's files are handed to the page by the test process, for a
  // browser that cannot reach the test's loopback server.
  proxied?: boolean;
  permissions?: string[]; // granted to the bundle's origin (camera, microphone)
  // The page's clock (timers, animation frames, Date, performance) is
  // Playwright's from the start: it flows on its own until the test pauses it.
  fakeClock?: boolean;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  errors: string[];
}

export async function openPage(browser: Browser, options: PageOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1440, height: options.height ?? 900 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: options.reducedMotion ?? "no-preference",
    locale: "de-DE",
    timezoneId: "Europe/Berlin",
  });
  const bundleUrl = inject("bundleUrl");
  if (options.proxied) {
    await context.route(`${bundleUrl}/**`, (route) =>
      route.fulfill({ path: resolve(dist, `.${decodeURIComponent(new URL(route.request().url()).pathname)}`) }),
    );
  }
  if (options.permissions) await context.grantPermissions(options.permissions, { origin: bundleUrl });
  if (options.fakeClock) await context.clock.install();
  const theme = options.theme === undefined ? null : options.theme;
  await context.addInitScript(
    ({ theme }) => {
      if (theme !== null) localStorage.setItem("kestavon.theme", theme);
      // The first animation frame runs before the first paint.
      requestAnimationFrame(() => {
        (window as unknown as { __themeAtFirstFrame: string | null }).__themeAtFirstFrame =
          // (A fake clock may run it before the document has an element.)
          document.documentElement?.getAttribute("data-theme") ?? null;
      });
    },
    { theme },
  );
  if (options.bridge !== false) {
    await context.addInitScript({ path: fakeBridge });
    await context.addInitScript(
      ({ status, setup }) => {
        const api = (window as unknown as { FakeKestavon: { install(w: object): unknown } }).FakeKestavon;
        const host = api.install(window) as { useReadyCore(o?: object): unknown };
        (window as unknown as { host: unknown }).host = host;
        host.useReadyCore(status);
        if (setup) new Function("host", setup)(host);
      },
      { status: options.status ?? {}, setup: options.setup ?? "" },
    );
  }
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  await page.goto(`${bundleUrl}/index.html${options.query ?? ""}`);
  await page.waitForSelector("#root > *");
  await page.evaluate(() => document.fonts.ready);
  return { context, page, errors };
}

// The page once it has settled: no finite animation or transition runs (the
// endless ones, like a spinner's, may), and for two frames in a row no script
// has moved an element by its style either.
// Runs `body` on a page of its own, whose context goes afterwards however
// the body ends.
export async function withPage<T>(
  browser: Browser,
  options: PageOptions,
  body: (page: Page, errors: string[]) => Promise<T>,
): Promise<T> {
  const { context, page, errors } = await openPage(browser, options);
  try {
    return await body(page, errors);
  } finally {
    await context.close();
  }
}

export async function screenshot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const running = () =>
      document.getAnimations().filter((animation) => animation.playState === "running" && animation.effect?.getTiming().iterations !== Infinity);
    let styled = false;
    const observer = new MutationObserver(() => (styled = true));
    observer.observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ["style"] });
    try {
      for (let still = 0; still < 2; ) {
        const animations = running();
        styled = false;
        await Promise.all(animations.map((animation) => animation.finished.catch(() => undefined)));
        await frame();
        still = animations.length === 0 && !styled ? still + 1 : 0;
      }
    } finally {
      observer.disconnect();
    }
  });
  await page.screenshot({ path: resolve(artifacts, `${name}.png`) });
}

// The fake shell's record of command calls, read from the page.
export function callsOf(page: Page, command: string): Promise<Record<string, unknown>[]> {
  return page.evaluate((name) => (window as unknown as { host: { callsOf(n: string): Record<string, unknown>[] } }).host.callsOf(name), command);
}

export function emit(page: Page, name: string, payload: unknown) {
  return page.evaluate(
    ([n, p]) => (window as unknown as { host: { emit(n: string, p: unknown): void } }).host.emit(n as string, p),
    [name, payload] as const,
  );
}
