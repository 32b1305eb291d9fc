import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callsOf, launchBrowser, openPage, screenshot } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// An account service behind the fake shell: signs in with a second factor,
// knows one other device and a running donation.
const service = `
  const account = { first_name: "Erika", last_name: "Muster", kind: "business", status: "active",
    email: "erika@example.org", phone: "+49 151 1234567", organization: { name: "ACME GmbH", role: "admin" }, mfa_enabled: true };
  let signedIn = false;
  const devices = [{ device_id: 987654321, name: "Büro-PC", os: "Windows", unattended_enabled: true, last_seen_at: "2026-03-05T13:07:00Z" }];
  host.handle("account_status", () => ({ api_url: "https://konto.example", logged_in: signedIn, account: signedIn ? account : null }));
  host.handle("account_login", (args) => {
    if (args.totp === null) return FakeKestavon.reject({ code: "mfa_required", message: "Code nötig" });
    signedIn = true;
    return null;
  });
  host.handle("account_devices", () => devices);
  host.handle("account_claim_this_device", () => {
    devices.push({ device_id: 123456789, name: "Werkbank", os: "Linux", unattended_enabled: false, last_seen_at: "2026-03-06T08:00:00Z" });
    return null;
  });
  host.respond("account_donations", [{ status: "past_due", amount_cents: 1000, interval: "year", started_at: "2026-01-02T10:00:00Z" }]);
`;

describe("account page in Chromium", () => {
  it.each(["dark", "light"] as const)("signs in with the second factor and claims this device (%s)", async (theme) => {
    const { context, page, errors } = await openPage(browser, { theme, setup: service, width: 1440, height: 1100 });
    try {
      await page.getByRole("navigation").getByRole("button", { name: "Konto", exact: true }).click();
      await page.getByRole("heading", { name: "Ein Konto, alle Geräte" }).waitFor();
      await page.getByText("konto.example").waitFor();
      await screenshot(page, `page-account-anonymous-${theme}`);
      await page.getByRole("tab", { name: "Registrieren" }).click();
      await page.getByRole("radio", { name: "Unternehmen" }).click();
      await page.getByLabel("Firmenname").waitFor();
      expect(await page.getByRole("radio", { name: "Unternehmen" }).getAttribute("aria-checked")).toBe("true");
      await screenshot(page, `page-account-register-${theme}`);
      await page.getByRole("tab", { name: "Anmelden" }).click();

      await page.getByLabel("E-Mail-Adresse").fill("erika@example.org");
      await page.getByLabel("Passwort", { exact: true }).fill("geheim");
      await page.getByRole("button", { name: "Anmelden" }).click();
      const code = page.getByLabel("Code der Authenticator-App");
      await code.waitFor();
      expect(await code.evaluate((input) => input === document.activeElement)).toBe(true);
      await code.fill("123456");
      await page.getByRole("button", { name: "Anmelden" }).click();
      await page.getByRole("heading", { name: "Erika Muster" }).waitFor();
      await page.getByText("Danke! Dein Abo läuft seit 02.01.2026, die letzte Zahlung ist offen.", { exact: false }).waitFor();
      await page.getByText("10,00 € / Jahr").waitFor();
      await page.getByRole("button", { name: "Dieses Gerät hinzufügen" }).click();
      await page.getByText("Linux · dieses Gerät").waitFor();
      expect(await page.getByRole("button", { name: "Dieses Gerät hinzufügen" }).count()).toBe(0);
      expect((await callsOf(page, "account_login")).map((call) => call.totp)).toEqual([null, "123456"]);
      await screenshot(page, `page-account-signed-in-${theme}`);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
