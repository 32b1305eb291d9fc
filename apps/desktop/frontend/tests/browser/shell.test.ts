import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openPage, screenshot, withPage } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const canvasOf = (page: Page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe("themes", () => {
  it.each([
    // stored choice, system scheme, data-theme at first frame, canvas colour
    [null, "light", "dark", "rgb(5, 6, 10)"],
    ["dark", "light", "dark", "rgb(5, 6, 10)"],
    ["light", "dark", "light", "rgb(242, 244, 247)"],
    ["system", "dark", null, "rgb(5, 6, 10)"],
    ["system", "light", null, "rgb(242, 244, 247)"],
    ["purple", "light", "dark", "rgb(5, 6, 10)"],
  ] as const)("stored %s under a %s system", async (theme, colorScheme, attribute, canvas) => {
    await withPage(browser, { theme, colorScheme }, async (page, errors) => {
      expect(await page.evaluate(() => (window as unknown as { __themeAtFirstFrame: string | null }).__themeAtFirstFrame)).toBe(attribute);
      expect(await canvasOf(page)).toBe(canvas);
      await page.getByText("Bereit · Rendezvous konfiguriert").waitFor();
      await screenshot(page, `shell-theme-${theme ?? "none"}-${colorScheme}`);
      expect(errors).toEqual([]);
    });
  });

  it("follows the system scheme at once while the choice is system", async () => {
    await withPage(browser, { theme: "system", colorScheme: "dark" }, async (page) => {
      expect(await canvasOf(page)).toBe("rgb(5, 6, 10)");
      await page.emulateMedia({ colorScheme: "light" });
      expect(await canvasOf(page)).toBe("rgb(242, 244, 247)");
    });
  });

  it("renders the embedded faces, not fall-backs", async () => {
    await withPage(browser, {}, async (page) => {
      const loaded = await page.evaluate(() =>
        [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family.replace(/"/g, "")),
      );
      expect(loaded).toEqual(expect.arrayContaining(["Geist Variable", "Space Grotesk"]));
    });
  });
});

describe("frame", () => {
  const frameFacts = (page: Page) =>
    page.evaluate(() => {
      const nav = document.querySelector("nav[aria-label='Hauptnavigation']") as HTMLElement;
      const label = [...nav.querySelectorAll("button span")].find((s) => s.textContent === "Geräte") as HTMLElement;
      const wordmark = document.querySelector("header [aria-label='KESTAVON'][role='img'] + span, header span[role='img']");
      const main = document.getElementById("main") as HTMLElement;
      return {
        sidebar: nav.getBoundingClientRect().width,
        topbar: document.querySelector("header")!.getBoundingClientRect().height,
        statusbar: document.querySelector("footer")!.getBoundingClientRect().height,
        labelWidth: label.getBoundingClientRect().width,
        wordmarkShown: wordmark ? getComputedStyle(wordmark).display !== "none" : false,
        padding: getComputedStyle(main).paddingLeft,
        tooltip: label.closest("button")!.getAttribute("title"),
      };
    });

  it.each([
    [1279, { sidebar: 64, compact: true, padding: "20px" }],
    [1280, { sidebar: 232, compact: false, padding: "32px" }],
  ] as const)("at %d px", async (width, expected) => {
    await withPage(browser, { width, height: 800 }, async (page) => {
      await page.getByText("Bereit · Rendezvous konfiguriert").waitFor();
      const facts = await frameFacts(page);
      expect(facts.sidebar).toBe(expected.sidebar);
      expect(facts.topbar).toBe(52);
      expect(facts.statusbar).toBe(28);
      expect(facts.labelWidth <= 1).toBe(expected.compact);
      expect(facts.wordmarkShown).toBe(!expected.compact);
      expect(facts.padding).toBe(expected.padding);
      expect(facts.tooltip).toBe("Geräte");
      // Hidden labels are still the entries' accessible names.
      await expect(page.getByRole("button", { name: "Geräte" }).count()).resolves.toBe(1);
      await screenshot(page, `shell-frame-${width}`);
    });
  });

  it("runs under the shell's content security policy without a refusal", async () => {
    const { context, page, errors } = await openPage(browser, {});
    const refusals: string[] = [];
    page.on("console", (message) => {
      if (/Content Security Policy|Refused to/.test(message.text())) refusals.push(message.text());
    });
    try {
      await page.reload();
      await page.getByText("Bereit · Rendezvous konfiguriert").waitFor();
      expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("dark");
      expect(refusals).toEqual([]);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("shows the preview state in a plain browser and calls nothing", async () => {
    await withPage(browser, { bridge: false }, async (page, errors) => {
      await page.getByText("Core nicht verbunden (Browser-Vorschau)").waitFor();
      expect(errors).toEqual([]);
      await screenshot(page, "shell-preview");
    });
  });

  it("shows the core error in the status bar", async () => {
    await withPage(browser, 
      { setup: "host.handle('core_status', () => FakeKestavon.reject({ code: 'network', message: 'Lokale Adresse unbekannt' }))" },
      async (page) => {
        await page.getByText("Core-Fehler: Lokale Adresse unbekannt").waitFor();
      },
    );
  });

  it("opens the session window for a numeric session query", async () => {
    await withPage(browser, { query: "?session=17" }, async (page) => {
      await page.getByLabel("Bildschirm von Gerät").waitFor();
      await page.getByRole("toolbar", { name: "Sitzung" }).waitFor();
      expect(await page.locator("nav").count()).toBe(0);
    });
  });
});

// Clicks the navigation entry and records, from that moment on, every
// animation frame where the navigation marker stands and which pages are
// mounted, for `ms` milliseconds. Click and sampling start in one task, so a
// slow machine cannot let the glide finish before the first sample.
function clickAndSample(page: Page, label: string, ms: number) {
  return page.evaluate(
    ([name, duration]) =>
      new Promise<{ markers: number; top: number; pages: string[] }[]>((resolve) => {
        const samples: { markers: number; top: number; pages: string[] }[] = [];
        const start = performance.now();
        const step = () => {
          const markers = document.querySelectorAll("[data-nav-marker]");
          samples.push({
            markers: markers.length,
            top: markers[0] ? markers[0].getBoundingClientRect().top : -1,
            pages: [...document.querySelectorAll("[data-page]")].map((p) => p.getAttribute("data-page")!),
          });
          if (performance.now() - start >= (duration as number) && samples.length >= 10) resolve(samples);
          else requestAnimationFrame(step);
        };
        const button = [...document.querySelectorAll<HTMLButtonElement>("nav button")].find((b) => b.title === name)!;
        button.click();
        step();
      }),
    [label, ms] as const,
  );
}

const entryTop = (page: Page, label: string) =>
  page.getByRole("button", { name: label, exact: true }).evaluate((button) => button.getBoundingClientRect().top + 8);

describe("navigation", () => {
  it("glides the one marker to the new entry and lets the old page leave before the new one enters", async () => {
    await withPage(browser, {}, async (page) => {
      await page.getByText("Bereit · Rendezvous konfiguriert").waitFor();
      const from = await entryTop(page, "Dashboard");
      const to = await entryTop(page, "Einstellungen");
      const samples = await clickAndSample(page, "Einstellungen", 1500);
      expect(samples.every((s) => s.markers === 1)).toBe(true);
      const between = samples.filter((s) => s.top > from + 2 && s.top < to - 2);
      expect(between.length).toBeGreaterThan(0);
      expect(samples.at(-1)!.top).toBeCloseTo(to, 0);
      expect(samples.every((s) => s.pages.length <= 1)).toBe(true);
      expect(samples.some((s) => s.pages[0] === "dashboard")).toBe(true);
      expect(samples.at(-1)!.pages).toEqual(["settings"]);
      expect(await page.getByRole("button", { name: "Einstellungen" }).getAttribute("aria-current")).toBe("page");
      await screenshot(page, "shell-navigated-settings");

      await page.getByRole("button", { name: "Zum Dashboard" }).click();
      await page.locator("[data-page='dashboard']").waitFor();
      expect(await page.getByRole("button", { name: "Dashboard", exact: true }).getAttribute("aria-current")).toBe("page");
    });
  });

  it("under reduced motion jumps the marker and switches pages without animation", async () => {
    await withPage(browser, { reducedMotion: "reduce" }, async (page) => {
      await page.getByText("Bereit · Rendezvous konfiguriert").waitFor();
      const from = await entryTop(page, "Dashboard");
      const to = await entryTop(page, "Sessions");
      const samples = await clickAndSample(page, "Sessions", 300);
      expect(samples.filter((s) => s.top > from + 2 && s.top < to - 2)).toEqual([]);
      expect(samples.slice(3).every((s) => s.pages.join() === "sessions")).toBe(true);
      const timing = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.className = "kv-pulse";
        document.body.append(probe);
        const style = getComputedStyle(probe);
        const root = getComputedStyle(document.documentElement);
        return {
          pulse: style.animationDuration,
          iterations: style.animationIterationCount,
          base: root.getPropertyValue("--kv-duration-base").trim(),
          fast: root.getPropertyValue("--kv-duration-fast").trim(),
        };
      });
      expect(timing).toEqual({ pulse: "1e-05s", iterations: "1", base: "0s", fast: "0s" });
    });
  });
});
