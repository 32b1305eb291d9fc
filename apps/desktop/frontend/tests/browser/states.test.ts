import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callsOf, emit, launchBrowser, screenshot, withPage } from "./harness";

// What the pages say about the state of things, in a real Chromium at the
// sizes a user meets: the session list and its actions in the default
// window, the server's state, a page's scroll offset, a session window whose
// session has already ended.

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// Sessions with the longest names a row meets: an unannounced peer is
// named by its fingerprint.
const sessions = `
  const now = new Date(2024, 4, 6, 9, 5).getTime();
  host.sessions = [
    { id: 1, role: "controller", peer_name: "Gerät k3x9-aa2b-77cd-q0pe-mm41-zz90-ty55-ab12", peer_id: 987654321, path: "relay", started_at_ms: now, state: "active", end: null },
    { id: 2, role: "controlled", peer_name: "Laptop von Anna-Katharina Mustermann", peer_id: 555000111, peer_confirmed: false, path: "direct", started_at_ms: now, state: "active", end: null },
    { id: 3, role: "controlled", peer_name: "Wartender Rechner im Nebenzimmer", peer_id: 444555666, path: "lan", started_at_ms: now, state: "opening", end: null },
  ];
`;

const nav = (page: Page, label: string) => page.getByRole("button", { name: label, exact: true }).click();

// Each action button of each row, and whether it lies inside the visible
// box of its card; and whether anything in the card scrolls sideways.
function actionsInCard(page: Page) {
  return page.evaluate(() => {
    const card = document.querySelector("tr[data-session]")!.closest("section")!;
    const box = card.getBoundingClientRect();
    // A truncated name hides its end on purpose; what scrolls is what hides the actions.
    const scrolls = [card, ...card.querySelectorAll("*")].some(
      (e) => ["auto", "scroll"].includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth,
    );
    const buttons = [...card.querySelectorAll("tr[data-session] button")].map((b) => {
      const r = b.getBoundingClientRect();
      return {
        label: b.textContent,
        inside: r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom,
      };
    });
    return { buttons, scrolls, overflowing: card.scrollWidth > card.clientWidth };
  });
}

describe("the active sessions card", () => {
  it.each([
    [1280, 800],
    [1279, 800],
    [1024, 768],
  ])("at %i×%i shows every row's actions inside the card, without sideways scrolling", async (width, height) => {
    await withPage(browser, { width, height, setup: sessions }, async (page, errors) => {
      await expect.poll(() => page.locator("tr[data-session]").count()).toBe(3);
      const { buttons, scrolls, overflowing } = await actionsInCard(page);
      expect(buttons.map((b) => b.label)).toEqual(["Fenster", "Trennen", "Trennen", "Trennen"]);
      expect(buttons.filter((b) => !b.inside)).toEqual([]);
      expect(scrolls).toBe(false);
      expect(overflowing).toBe(false);
      await page.locator("tr[data-session]").first().scrollIntoViewIfNeeded();
      await screenshot(page, `states-sessions-card-${width}`);
      expect(errors).toEqual([]);
    });
  });

  it("lists a request not yet granted as waiting, and says while the device is controlled", async () => {
    await withPage(browser, { width: 1280, height: 800, setup: sessions }, async (page) => {
      const row = (id: number) => page.locator(`tr[data-session="${id}"]`);
      await row(3).waitFor();
      expect(await row(3).innerText()).toContain("WARTET AUF FREIGABE");
      expect(await row(3).innerText()).not.toContain("WIRD GESTEUERT");
      expect(await row(2).innerText()).toContain("WIRD GESTEUERT");
      const notice = page.getByTestId("controlled-notice");
      expect(await notice.innerText()).toContain("Dieses Gerät wird gerade gesteuert");
      expect(await notice.innerText()).toContain("Laptop von Anna-Katharina Mustermann (nicht bestätigt)");
      expect(await notice.innerText()).not.toContain("Wartender");
    });
  });
});

describe("pages", () => {
  it("each open at their top, whatever the page before was scrolled to", async () => {
    await withPage(browser, { width: 1280, height: 800, setup: sessions }, async (page) => {
      const main = page.getByRole("main");
      const scrollTop = () => main.evaluate((m) => m.scrollTop);
      await nav(page, "Einstellungen");
      await page.getByLabel("Gerätename").waitFor();
      await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
      await expect.poll(scrollTop).toBeGreaterThan(200);
      await nav(page, "Dashboard");
      await page.getByText("Bereit zum Verbinden").waitFor();
      await expect.poll(scrollTop).toBe(0);
      await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
      await expect.poll(scrollTop).toBeGreaterThan(100);
      await nav(page, "Einstellungen");
      await page.getByLabel("Gerätename").waitFor();
      await expect.poll(scrollTop).toBe(0);
    });
  });
});

describe("the rendezvous server", () => {
  it("down: the status bar and the device card say so, not registered and ready", async () => {
    const down = "Rendezvous-Server nicht erreichbar";
    await withPage(browser, 
      { width: 1280, height: 800, status: { rendezvous_online: null, rendezvous_state: "unreachable", rendezvous_detail: down } },
      async (page) => {
        const line = page.getByTestId("core-status");
        await expect.poll(() => line.innerText()).toBe(`${down} · neuer Versuch folgt`);
        expect(await line.getAttribute("data-status")).toBe("error");
        const card = page.getByTestId("device-card");
        expect(await card.innerText()).toContain("SERVER NICHT ERREICHBAR");
        expect(await card.innerText()).not.toMatch(/\bREGISTRIERT\b/);
        expect(await page.getByText("Bereit · Rendezvous konfiguriert").count()).toBe(0);

        // It comes back: the page follows the next event.
        await page.evaluate(() => {
          const h = (window as unknown as { host: { status: Record<string, unknown> } }).host;
          Object.assign(h.status, { rendezvous_online: "198.51.100.7:41641", rendezvous_state: "online", rendezvous_detail: null });
        });
        await emit(page, "core://event", { type: "rendezvous", online: true, reflexive_addr: "198.51.100.7:41641", detail: null });
        await expect.poll(() => line.innerText()).toBe("Bereit · Rendezvous konfiguriert");
        expect(await card.innerText()).toMatch(/\bREGISTRIERT\b/);
      },
    );
  });
});

const facts = {
  summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 123456789, path: "lan", started_at_ms: 1, state: "active", end: null },
  monitors: [{ index: 0, name: "screen", width: 640, height: 360, primary: true }],
  permissions: { remote_control: true, view_only: false, clipboard: false, file_transfer: false, audio: false, restart: false, shutdown: false },
};

async function expectEnded(page: Page, text: string) {
  const bar = page.getByRole("status");
  await expect.poll(() => bar.innerText()).toContain(text);
  await page.getByRole("button", { name: "Fenster schließen" }).waitFor();
  expect(await page.getByText("Getrennt", { exact: true }).count()).toBe(1);
  expect(await page.getByText("Verbunden", { exact: true }).count()).toBe(0);
  expect(await page.getByRole("button", { name: "Trennen" }).isDisabled()).toBe(true);
  expect(await callsOf(page, "session_frames")).toEqual([]);
}

describe("a session window whose session ended in its first moments", () => {
  it("shows the end its facts report and the way to close the window", async () => {
    const ended = { ...facts, summary: { ...facts.summary, state: "ended", end: { reason: "peer_request", detail: "" } } };
    await withPage(browser, 
      {
        width: 1280,
        height: 800,
        query: "?session=5",
        setup: `host.respond("session_info", ${JSON.stringify(ended)}); host.respond("session_frames", null); host.respond("session_disconnect", null);`,
      },
      async (page, errors) => {
        await expectEnded(page, "Verbindung beendet (peer_request).");
        await screenshot(page, "states-session-ended-early");
        await page.getByRole("button", { name: "Fenster schließen" }).click();
        await expect
          .poll(() => page.evaluate(() => (window as unknown as { host: { windowOps: { name: string }[] } }).host.windowOps.map((op) => op.name)))
          .toContain("windowClose");
        expect(errors).toEqual([]);
      },
    );
  });

  it("shows an end reported while its facts are read", async () => {
    await withPage(browser, 
      {
        width: 1280,
        height: 800,
        query: "?session=5",
        setup: `
          host.handle("session_info", () => new Promise((resolve) => { window.releaseFacts = () => resolve(${JSON.stringify(facts)}); }));
          host.respond("session_frames", null);`,
      },
      async (page) => {
        await expect.poll(async () => (await callsOf(page, "session_info")).length).toBe(1);
        await emit(page, "session://5", { kind: "closed", reason: "network_lost", detail: "Netzwerk: Verbindung beendet: keine Antwort der Gegenstelle" });
        await page.evaluate(() => (window as unknown as { releaseFacts(): void }).releaseFacts());
        await expect.poll(() => page.title()).toBe("Büro-PC – KESTAVON");
        await expectEnded(page, "Netzwerk: Verbindung beendet: keine Antwort der Gegenstelle");
      },
    );
  });
});
