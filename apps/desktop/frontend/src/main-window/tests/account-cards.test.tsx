import { screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { euro, germanDate, germanDateTime } from "../../format";
import { fakeShell, rejectWith, until } from "../../test-support/fake";
import { readyStatus, renderWith } from "../../test-support/render";
import { AccountDevicesCard, type AccountDevice } from "../account/AccountDevicesCard";
import { DonationsCard } from "../account/DonationsCard";
import { currentDonation, donationBadge, donationThanks, type Donation } from "../account/donations";
import type { CoreState } from "../core-state";

const device = (overrides: Partial<AccountDevice> = {}): AccountDevice => ({
  device_id: 987654321,
  name: "Laptop",
  os: "Linux",
  unattended_enabled: false,
  last_seen_at: "2026-03-05T13:07:00Z",
  ...overrides,
});
const ready = (deviceId: string | null): CoreState => ({ phase: "ready", status: readyStatus({ device_id: deviceId }) });

function devicesCard(list: unknown, coreState: CoreState = ready("123456789")) {
  const shell = fakeShell();
  const state = { list };
  shell.host.handle("account_devices", () => (state.list instanceof Error ? rejectWith({ code: "network", message: state.list.message }) : state.list));
  const view = renderWith(<AccountDevicesCard coreState={coreState} />, shell.backend);
  return { ...shell, state, view };
}

describe("account devices", () => {
  it.each([
    ["a listed numeric ID", false, ready("123456789"), [device({ device_id: 123456789 })], "Linux · dieses Gerät"],
    ["an unlisted device", true, ready("123456789"), [device()], "Linux"],
    ["no device ID yet", false, ready(null), [device()], "Linux"],
    ["a core that is not ready", false, { phase: "loading" } as CoreState, [device({ device_id: 123456789 })], "Linux"],
  ])("%s: claim button %s", async (_what, claim, coreState, list, osText) => {
    devicesCard(list, coreState);
    expect(await screen.findByText(osText)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Dieses Gerät hinzufügen" }) !== null).toBe(claim);
  });

  it("a failed load shows the empty state with its message, and the claim button", async () => {
    devicesCard(new Error("Keine Verbindung zum Konto-Dienst"));
    expect(await screen.findByText("Keine Verbindung zum Konto-Dienst")).toBeInTheDocument();
    expect(screen.getByText("Noch keine Geräte")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Dieses Gerät hinzufügen" })).toBeEnabled();
  });

  it("claims, switches and removes by the service's ID, reloading after each; a failure lands in the message line", async () => {
    const { host, state } = devicesCard([]);
    host.handle("account_claim_this_device", () => {
      state.list = [device(), device({ device_id: 123456789, name: "Werkbank", unattended_enabled: true })];
      return null;
    });
    host.respond("account_device_update", null);
    host.handle("account_device_remove", () => rejectWith({ code: "not_found", message: "Gerät nicht gefunden" }));
    await userEvent.click(await screen.findByRole("button", { name: "Dieses Gerät hinzufügen" }));
    expect(await screen.findByText("123 456 789")).toHaveClass("kv-mono");
    expect(screen.queryByRole("button", { name: "Dieses Gerät hinzufügen" })).toBeNull();
    expect(screen.getByText("erlaubt")).toBeInTheDocument();
    expect(screen.getAllByText(germanDateTime("2026-03-05T13:07:00Z"))).toHaveLength(2);
    await userEvent.click(screen.getByRole("button", { name: "Sperren" }));
    await until(() => host.callsOf("account_devices").length === 3);
    await userEvent.click(screen.getAllByRole("button", { name: "Entfernen" })[0]);
    expect(await screen.findByText("Gerät nicht gefunden")).toBeInTheDocument();
    expect(host.callsOf("account_device_update")).toEqual([{ deviceId: 123456789, name: null, unattendedEnabled: false }]);
    expect(host.callsOf("account_device_remove")).toEqual([{ deviceId: 987654321 }]);
    expect(host.callsOf("account_devices")).toHaveLength(3);
  });

  it("the claim follows a new core state without a reload", async () => {
    const { view, host } = devicesCard([device({ device_id: 123456789 })], ready(null));
    await screen.findByText("Laptop");
    view.rerender(<AccountDevicesCard coreState={ready("555000111")} />);
    expect(screen.getByRole("button", { name: "Dieses Gerät hinzufügen" })).toBeInTheDocument();
    expect(host.callsOf("account_devices")).toHaveLength(1);
  });
});

const donation = (overrides: Partial<Donation> = {}): Donation => ({
  status: "active",
  amount_cents: 500,
  interval: "month",
  started_at: "2026-01-02T10:00:00Z",
  ...overrides,
});

describe("donations", () => {
  it.each([
    [300, "3,00 €"],
    [1000, "10,00 €"],
    [2500, "25,00 €"],
    [123456, "1.234,56 €"],
  ])("%i cents read %j", (cents, text) => {
    expect(euro(cents).replace(/\u00a0/g, " ")).toBe(text);
  });

  it.each([
    ["active first", [donation({ status: "canceled" }), donation({ amount_cents: 1000 }), donation({ status: "past_due" })], "10,00 € / Monat", `seit ${germanDate("2026-01-02T10:00:00Z")}. Kündigen`],
    ["past_due, yearly, no start", [donation({ status: "past_due", interval: "year", started_at: null })], "5,00 € / Jahr", "seit kurzem, die letzte Zahlung ist offen. Kündigen"],
    ["other interval, empty start", [donation({ interval: "week", started_at: "" })], "5,00 € / Monat", "seit kurzem. Kündigen"],
  ])("%s", (_what, list, badge, thanks) => {
    const current = currentDonation(list)!;
    expect(donationBadge(current).replace(/\u00a0/g, " ")).toBe(badge);
    expect(donationThanks(current)).toContain(thanks);
  });

  it("offers amounts and intervals, checks out with the choice and opens the page", async () => {
    const { host, backend } = fakeShell();
    host.respond("account_donations", [donation({ status: "canceled" })]);
    host.respond("account_donation_checkout", { checkout_url: "https://pay.example/c/1" });
    host.respond("open_url", null);
    renderWith(<DonationsCard />, backend);
    const five = await screen.findByRole("button", { name: euro(500) });
    expect(five).toHaveAttribute("aria-pressed", "true");
    await userEvent.click(screen.getByRole("button", { name: euro(1000) }));
    await userEvent.click(screen.getByRole("button", { name: "jährlich" }));
    expect(five).toHaveAttribute("aria-pressed", "false");
    await userEvent.click(screen.getByRole("button", { name: `${euro(1000)} jährlich unterstützen` }));
    expect(await screen.findByText("Der Zahlungsdienst wurde im Browser geöffnet. Nach Abschluss erscheint dein Abo hier.")).toBeInTheDocument();
    expect(host.callsOf("account_donation_checkout")).toEqual([{ amountCents: 1000, interval: "year" }]);
    expect(host.callsOf("open_url")).toEqual([{ url: "https://pay.example/c/1" }]);
  });

  it("the portal keeps an earlier message and shows open_url's refusal; a reply without address goes out without url", async () => {
    const { host, backend } = fakeShell();
    host.handle("account_donations", () => rejectWith({ code: "donations_unavailable", message: "x" }));
    renderWith(<DonationsCard />, backend);
    expect(await screen.findByText("Spenden per Abo werden gerade eingerichtet und sind in Kürze verfügbar.")).toBeInTheDocument();
    host.respond("account_donation_checkout", {});
    host.handle("open_url", (args) => rejectWith(args.url === undefined ? "missing argument url" : { code: "url_invalid", message: "Nur https-Adressen werden geöffnet." }));
    await userEvent.click(screen.getByRole("button", { name: /unterstützen/ }));
    expect(await screen.findByText("missing argument url")).toBeInTheDocument();
    expect(host.callsOf("open_url")).toEqual([{}]);
  });

  it("the portal button opens the portal without clearing the message first", async () => {
    const { host, backend } = fakeShell();
    host.respond("account_donations", [donation()]);
    const portal = { portal_url: "http://pay.example/p" };
    host.handle("account_donation_portal", () => portal);
    host.handle("open_url", () => rejectWith({ code: "url_invalid", message: "Nur https-Adressen werden geöffnet." }));
    renderWith(<DonationsCard />, backend);
    await userEvent.click(await screen.findByRole("button", { name: "Abo verwalten" }));
    expect(await screen.findByText("Nur https-Adressen werden geöffnet.")).toBeInTheDocument();
    const waiting: (() => void)[] = [];
    host.handle("account_donation_portal", () => new Promise((resolve) => waiting.push(() => resolve(portal))));
    await userEvent.click(screen.getByRole("button", { name: "Abo verwalten" }));
    await until(() => waiting.length === 1);
    expect(screen.getByText("Nur https-Adressen werden geöffnet.")).toBeInTheDocument();
    waiting[0]();
    await until(() => host.callsOf("open_url").length === 2);
  });
});
