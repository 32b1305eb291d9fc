import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { Bridge } from "../../client/bridge";
import { createBackend } from "../../client/backend";
import { deferredCommand, fakeShell, rejectWith, until } from "../../test-support/fake";
import { renderWith, settled } from "../../test-support/render";
import { DevicesPage } from "../devices/DevicesPage";

const device = (name: string, overrides: Record<string, unknown> = {}) => ({
  id: 123456789,
  name,
  os: 2,
  fingerprint: `fp-${name}`,
  addr: "192.168.1.5:41641",
  ...overrides,
});

describe("LAN devices page", () => {
  it("polls without waiting for slow answers and never shows an older answer over a newer one", async () => {
    const { host, backend } = fakeShell();
    const calls = deferredCommand(host, "devices_lan");
    renderWith(<DevicesPage />, backend, { lanPollMs: 25 });
    await until(() => calls.length >= 3);
    expect(screen.getByText("0 Geräte gefunden")).toBeInTheDocument();
    expect(screen.queryByText("Kein Gerät im lokalen Netz")).toBeNull();

    await act(async () => calls[2].resolve([device("Neu")]));
    await screen.findByText("Neu");
    await act(async () => calls[0].resolve([device("Alt")]));
    await settled(host);
    expect(screen.queryByText("Alt")).toBeNull();
    expect(screen.getByText("1 Gerät gefunden")).toBeInTheDocument();

    // A failing call keeps the list.
    const later = calls.length;
    await until(() => calls.length > later);
    await act(async () => calls[calls.length - 1].reject({ code: "x", message: "y" }));
    await settled(host);
    expect(screen.getByText("Neu")).toBeInTheDocument();
  });

  it("keeps a card's typed password while the list refreshes and shows the empty state once loaded", async () => {
    const { host, backend } = fakeShell();
    let list = [device("Alpha"), device("Beta", { id: null, os: 6, addr: "" })];
    host.handle("devices_lan", () => list);
    renderWith(<DevicesPage />, backend, { lanPollMs: 20 });
    await screen.findByText("Alpha");
    const alphaCard = screen.getByText("Alpha").closest("[data-device]") as HTMLElement;
    const field = alphaCard.querySelector("input") as HTMLInputElement;
    await userEvent.type(field, "geheim");
    list = [device("Alpha", { addr: "192.168.1.9:1" }), device("Beta", { id: null, os: 6, addr: "" })];
    await screen.findByText("192.168.1.9:1");
    expect((screen.getByText("Alpha").closest("[data-device]") as HTMLElement).querySelector("input")).toHaveValue("geheim");

    const beta = screen.getByText("Beta").closest("[data-device]") as HTMLElement;
    expect(beta).toHaveTextContent("nicht registriert");
    expect(beta).toHaveTextContent("Unbekanntes System");
    expect(beta.querySelector("input")).toBeDisabled();
    expect(beta.querySelector("button")).toBeDisabled();
    expect(beta).toHaveTextContent("Gerät hat noch keine Device-ID (kein Server erreichbar).");

    list = [];
    await screen.findByText("Kein Gerät im lokalen Netz");
    expect(screen.getByText("0 Geräte gefunden")).toBeInTheDocument();
  });

  it("labels each card with its operating system, an unknown code as such", async () => {
    const labels: [number, string][] = [
      [0, "Unbekanntes System"],
      [1, "Windows"],
      [2, "Linux"],
      [3, "macOS"],
      [4, "iOS"],
      [5, "Android"],
      [6, "Unbekanntes System"],
    ];
    const { host, backend } = fakeShell();
    host.respond("devices_lan", labels.map(([os]) => device(`Gerät ${os}`, { os })));
    renderWith(<DevicesPage />, backend, { lanPollMs: 1000 });
    await screen.findByText("Gerät 0");
    for (const [os, label] of labels) {
      const card = screen.getByText(`Gerät ${os}`).closest("[data-device]") as HTMLElement;
      expect(within(card).getByText(label)).toBeInTheDocument();
    }
  });

  it("connects from a card, opens the window named after the device and shows errors on that card", async () => {
    const { host, backend } = fakeShell();
    host.respond("devices_lan", [device("Alpha"), device("Gamma", { id: 987654321 })]);
    host.respond("session_connect", 12);
    host.respond("session_open_window", null);
    renderWith(<DevicesPage />, backend, { lanPollMs: 1000 });
    await screen.findByText("Alpha");
    const alpha = screen.getByText("Alpha").closest("[data-device]") as HTMLElement;
    await userEvent.click(alpha.querySelector("button")!);
    await until(() => host.callsOf("session_open_window").length === 1);
    expect(host.callsOf("session_connect")).toEqual([{ target: "123456789", password: null }]);
    expect(host.callsOf("session_open_window")).toEqual([{ session: 12, title: "Alpha" }]);

    host.handle("session_connect", () => rejectWith({ code: "auth_failed", message: "x" }));
    const gamma = screen.getByText("Gamma").closest("[data-device]") as HTMLElement;
    await userEvent.type(gamma.querySelector("input")!, "pw");
    await userEvent.click(gamma.querySelector("button")!);
    await screen.findByText("Passwort falsch.");
    expect(gamma).toHaveTextContent("Passwort falsch.");
    expect(alpha).not.toHaveTextContent("Passwort falsch.");
    expect(host.callsOf("session_connect")[1]).toEqual({ target: "987654321", password: "pw" });
  });

  it("polls nothing as a preview", async () => {
    vi.useFakeTimers();
    try {
      renderWith(<DevicesPage />, createBackend(new Bridge({})), { lanPollMs: 25 });
      expect(screen.getByText("0 Geräte gefunden")).toBeInTheDocument();
      // Many poll intervals pass without an answer being shown.
      await act(() => vi.advanceTimersByTimeAsync(250));
      expect(screen.queryByText("Kein Gerät im lokalen Netz")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
