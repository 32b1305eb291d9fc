import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callsOf, emit, launchBrowser, screenshot, withPage, type PageOptions } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// A busy device: five sessions of both roles, two LAN neighbours.
const scenario = `
  const now = new Date(2024, 4, 6, 9, 5).getTime();
  host.sessions = [
    { id: 1, role: "controller", peer_name: "Büro-PC", peer_id: 987654321, path: "lan", started_at_ms: now },
    { id: 2, role: "controlled", peer_name: "Laptop Anna", peer_id: 555000111, path: "relay", started_at_ms: now },
    { id: 3, role: "controller", peer_name: "Werkstatt", peer_id: null, path: null, started_at_ms: now },
    { id: 4, role: "controller", peer_name: "Server", peer_id: 111222333, path: "direct", started_at_ms: now },
    { id: 5, role: "controlled", peer_name: "Fünfter", peer_id: 444555666, path: "p2p", started_at_ms: now },
  ];
  host.respond("devices_lan", [
    { id: 987654321, name: "Büro-PC", os: 2, fingerprint: "k3x9-aa2b-77cd-q0pe-mm41-zz90-ty55-ab12", addr: "192.168.1.20:41641" },
    { id: null, name: "Neuer Rechner", os: 1, fingerprint: "b7p2-cc3d-11ef-r9qe-nn52-yy81-ux66-cd34", addr: "" },
  ]);
`;

function withScenario<T>(options: PageOptions, body: (page: Page, errors: string[]) => Promise<T>) {
  return withPage(browser, { setup: scenario, ...options }, body);
}

const nav = (page: Page, label: string) => page.getByRole("button", { name: label, exact: true }).click();

const accessRequest = {
  request_id: 9007199254740991,
  peer_name: "Laptop Anna",
  peer_id: 555000111,
  fingerprint: "k3x9-aa2b-77cd-q0pe-mm41-zz90-ty55-ab12",
  path: "lan",
};

describe.each(["dark", "light"] as const)("pages in the %s theme", (theme) => {
  it("dashboard, devices, sessions, settings and the access dialog render", async () => {
    await withScenario({ theme, width: 1440, height: 1000 }, async (page, errors) => {
      await page.getByText("Bereit zum Verbinden").waitFor();
      await page.getByText("Auf diesem PC installieren").waitFor();
      const sessionRows = page.locator("[data-testid='app-shell'] tr[data-session]");
      await expect.poll(() => sessionRows.count()).toBe(4);
      await screenshot(page, `page-dashboard-${theme}`);

      await nav(page, "Geräte");
      await page.getByText("2 Geräte gefunden").waitFor();
      await screenshot(page, `page-devices-${theme}`);

      await nav(page, "Sessions");
      await page.getByRole("heading", { name: "Aktive Sessions" }).waitFor();
      await expect.poll(() => sessionRows.count()).toBe(5);
      await screenshot(page, `page-sessions-${theme}`);

      await nav(page, "Einstellungen");
      await page.getByLabel("Gerätename").waitFor();
      await screenshot(page, `page-settings-${theme}`);
      await page.getByRole("main").evaluate((main) => main.scrollTo(0, main.scrollHeight));
      await screenshot(page, `page-settings-lower-${theme}`);

      await nav(page, "Dashboard");
      await emit(page, "core://access-request", accessRequest);
      await page.getByRole("dialog", { name: "Laptop Anna möchte diesen Bildschirm sehen" }).waitFor();
      await emit(page, "core://access-request", { ...accessRequest, request_id: 4, peer_name: "Zweiter", path: "relay" });
      await page.getByText("1 weitere Anfrage(n) warten.").waitFor();
      await screenshot(page, `page-access-dialog-${theme}`);
      expect(errors).toEqual([]);
    });
  });
});

describe("dashboard", () => {
  it("connects with the typed ID, waits for approval and opens the window titled with the ID", async () => {
    await withScenario(
      {
        setup: `${scenario}
          host.handle("session_connect", (args, h) => new Promise((resolve) => {
            h.emit("core://event", { type: "session", id: 41, role: "controller", peer_name: "", peer_id: null, event: { kind: "waiting_approval" } });
            window.approve = () => resolve(41);
          }));
          host.respond("session_open_window", null);`,
      },
      async (page) => {
        const field = page.getByLabel("Device-ID", { exact: true });
        await field.fill("12a-34 5678 90");
        expect(await field.inputValue()).toBe("123 456 789");
        await page.getByRole("button", { name: "Verbinden", exact: true }).click();
        await page.getByRole("button", { name: "Warte auf Freigabe…" }).waitFor();
        await page.getByText("Warte auf Bestätigung der Gegenstelle…").waitFor();
        await screenshot(page, "page-dashboard-waiting");
        await page.evaluate(() => (window as unknown as { approve(): void }).approve());
        await page.getByRole("button", { name: "Verbinden", exact: true }).waitFor();
        expect(await callsOf(page, "session_connect")).toEqual([{ target: "123456789", password: null }]);
        expect(await callsOf(page, "session_open_window")).toEqual([{ session: 41, title: "123 456 789" }]);
      },
    );
  });

  it("copies the ID grouped", async () => {
    await withScenario({}, async (page) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.getByRole("button", { name: "ID kopieren" }).click();
      await page.getByRole("button", { name: "Kopiert" }).waitFor();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("123 456 789");
      await page.getByRole("button", { name: "ID kopieren" }).waitFor({ timeout: 5000 });
    });
  });

  it("without a rendezvous server offers to enter one", async () => {
    await withScenario({ status: { device_id: null, rendezvous: null, rendezvous_online: null } }, async (page) => {
      await page.getByText("Ohne Rendezvous-Server sind keine Verbindungen möglich.").waitFor();
      expect(await page.getByLabel("Device-ID", { exact: true }).isDisabled()).toBe(true);
      await page.getByText("Bereit · nur lokales Netz (kein Rendezvous)").waitFor();
      await screenshot(page, "page-dashboard-no-rendezvous");
      await page.getByRole("button", { name: "Server eintragen" }).first().click();
      await page.getByLabel("Rendezvous-Server (host:port)").waitFor();
    });
  });
});

describe("access dialog by keyboard alone", () => {
  it("starts on Ablehnen, keeps Tab inside, and grants a view-only session with Enter", async () => {
    const options = { fakeClock: true, setup: `${scenario} host.respond("access_respond", null);` };
    await withScenario(options, async (page) => {
      await page.getByLabel("Device-ID", { exact: true }).focus();
      // The page's time stands still from here, so the grants' guard lasts
      // exactly as long as the test says, however slow the machine.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await emit(page, "core://access-request", accessRequest);
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
      await expect.poll(focused).toBe("Ablehnen");

      // A key meant for the field that had the focus lands on the dialog's safe button... and
      // Enter on a grant right after the dialog appeared does nothing.
      await page.keyboard.press("Tab");
      expect(await focused()).toBe("Nur ansehen");
      await page.keyboard.press("Enter");
      expect(await callsOf(page, "access_respond")).toEqual([]);

      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      expect(await focused()).toBe("Ablehnen");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      expect(await focused()).toBe("Nur ansehen");

      // Just short of the guard Enter still does nothing; at its end it grants.
      const viewOnly = dialog.getByRole("button", { name: "Nur ansehen" });
      await page.clock.runFor(499);
      expect(await viewOnly.getAttribute("aria-disabled")).toBe("true");
      await page.keyboard.press("Enter");
      expect(await callsOf(page, "access_respond")).toEqual([]);
      await page.clock.runFor(1);
      await expect.poll(() => viewOnly.getAttribute("aria-disabled")).toBeNull();
      await page.keyboard.press("Enter");
      await page.clock.resume();
      await dialog.waitFor({ state: "detached" });
      expect(await callsOf(page, "access_respond")).toEqual([
        {
          requestId: 9007199254740991,
          accept: true,
          permissions: { remote_control: false, clipboard: false, file_transfer: false, audio: false },
        },
      ]);
    });
  });

  it("closes when the backend settles the request", async () => {
    await withScenario({}, async (page) => {
      await emit(page, "core://access-request", accessRequest);
      await page.getByRole("dialog").waitFor();
      await emit(page, "core://access-request-closed", accessRequest.request_id);
      await page.getByRole("dialog").waitFor({ state: "detached" });
    });
  });
});
