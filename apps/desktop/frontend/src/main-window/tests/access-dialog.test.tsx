import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AccessRequest } from "../../client/types";
import { fakeShell, until } from "../../test-support/fake";
import { renderWith } from "../../test-support/render";
import { arrive, withdraw } from "../access/access-queue";
import { AccessRequestDialog } from "../access/AccessRequestDialog";

const request = (id: number, overrides: Partial<AccessRequest> = {}): AccessRequest => ({
  request_id: id,
  peer_name: `Gerät ${id}`,
  peer_id: 123456789,
  fingerprint: "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567",
  path: "lan",
  ...overrides,
});

describe("access queue", () => {
  it("keeps arrivals in order without de-duplication and withdraws every entry of an id", () => {
    let queue = arrive(arrive(arrive([], request(1)), request(2)), request(1));
    expect(queue.map((r) => r.request_id)).toEqual([1, 2, 1]);
    queue = withdraw(queue, 1);
    expect(queue.map((r) => r.request_id)).toEqual([2]);
    expect(withdraw(queue, 99)).toBe(queue);
  });
});

// The countdown and the guard run on faked timers; the fake shell's channel
// delivers by microtask and keeps working.
describe("access-request dialog", () => {
  afterEach(() => vi.useRealTimers());

  const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
  const advance = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

  async function setup() {
    const shell = fakeShell();
    shell.host.respond("access_respond", null);
    // The channel stands before the clock is faked.
    await shell.bridge.connect();
    await until(() => shell.host.listening());
    vi.useFakeTimers();
    renderWith(<AccessRequestDialog />, shell.backend);
    await flush();
    expect(shell.host.listening()).toBe(true);
    const send = async (name: string, payload: unknown) => {
      shell.host.emit(name, payload);
      await flush();
    };
    return { ...shell, send };
  }

  const countdown = () => /in (\d+) s abgelehnt/.exec(screen.getByRole("dialog").textContent ?? "")?.[1];
  const heading = () => screen.getByRole("dialog").querySelector("h2")!.textContent;

  it("shows the requests still open from before the page listened, once each, and not the closed ones", async () => {
    const shell = fakeShell();
    shell.host.respond("access_respond", null);
    await shell.bridge.connect();
    // Announced while no page listened: one still open, one already over.
    shell.host.emit("core://access-request", request(41));
    shell.host.emit("core://access-request", request(42));
    shell.host.emit("core://access-request-closed", 42);
    vi.useFakeTimers();
    renderWith(<AccessRequestDialog />, shell.backend);
    await flush();
    // One that comes while the page asks, and the closing of the early one later.
    shell.host.emit("core://access-request", request(43));
    await flush();
    expect(heading()).toContain("Gerät 41");
    expect(screen.getByRole("dialog").textContent).toContain("1 weitere");
    shell.host.emit("core://access-request-closed", 41);
    await flush();
    await advance(1000);
    expect(heading()).toContain("Gerät 43");
    expect(screen.getByRole("dialog").textContent).not.toContain("weitere");
    // The cards' animations end under the faked clock, so none is left waiting for it.
    await advance(5000);
  });

  it("shows the oldest request, counts the others, and restarts the countdown only when the head changes", async () => {
    const { send, host } = await setup();
    await send("core://access-request", request(1, { peer_id: null }));
    await send("core://access-request", request(2, { path: "relay" }));
    await send("core://access-request", request(3));
    expect(screen.getByRole("dialog", { name: "Gerät 1 möchte diesen Bildschirm sehen" })).toBeInTheDocument();
    expect(screen.getByText("unbekannt")).toBeInTheDocument();
    expect(screen.getByText("direkt, Ende-zu-Ende verschlüsselt")).toBeInTheDocument();
    expect(screen.getByText("2 weitere Anfrage(n) warten.")).toBeInTheDocument();
    expect(countdown()).toBe("60");
    await advance(5000);
    expect(countdown()).toBe("55");

    // Settling a waiting request leaves the shown one and its countdown alone.
    await send("core://access-request-closed", 3);
    expect(screen.getByText("1 weitere Anfrage(n) warten.")).toBeInTheDocument();
    expect(countdown()).toBe("55");
    await send("core://access-request-closed", 404);
    expect(heading()).toBe("Gerät 1 möchte diesen Bildschirm sehen");

    // Settling the shown one brings the next forward with a fresh countdown.
    await send("core://access-request-closed", 1);
    expect(heading()).toBe("Gerät 2 möchte diesen Bildschirm sehen");
    expect(within(screen.getByRole("dialog")).getByText("über Relay (Ende-zu-Ende verschlüsselt)")).toBeInTheDocument();
    expect(countdown()).toBe("60");
    expect(within(screen.getByRole("dialog")).queryByText(/weitere Anfrage/)).toBeNull();

    // At 0 nothing happens by itself.
    await advance(70_000);
    expect(countdown()).toBe("0");
    expect(host.callsOf("access_respond")).toEqual([]);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Nur ansehen" }));
    await flush();
    expect(host.callsOf("access_respond")).toEqual([
      { requestId: 2, accept: true, permissions: { remote_control: false, clipboard: false, file_transfer: false, audio: false } },
    ]);
    await advance(500);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("answers for every queued entry of the id at once, and declines without permissions", async () => {
    const { send, host } = await setup();
    await send("core://access-request", request(7));
    await send("core://access-request", request(8));
    await send("core://access-request", request(7));
    fireEvent.click(screen.getByRole("button", { name: "Ablehnen" }));
    await flush();
    expect(host.callsOf("access_respond")).toEqual([{ requestId: 7, accept: false }]);
    expect(Object.keys(host.callsOf("access_respond")[0])).not.toContain("permissions");
    expect(heading()).toBe("Gerät 8 möchte diesen Bildschirm sehen");
    expect(within(screen.getByRole("dialog")).queryByText(/weitere Anfrage/)).toBeNull();
  });

  it("puts the focus on Ablehnen and ignores the grants for a moment after a request appears", async () => {
    const { send, host } = await setup();
    const outside = document.createElement("button");
    document.body.append(outside);
    outside.focus();
    await send("core://access-request", request(5));
    expect(screen.getByRole("button", { name: "Ablehnen" })).toHaveFocus();

    fireEvent.click(screen.getByRole("button", { name: "Fernsteuerung erlauben" }));
    fireEvent.click(screen.getByRole("button", { name: "Nur ansehen" }));
    await advance(499);
    expect(host.callsOf("access_respond")).toEqual([]);
    expect(screen.getByRole("button", { name: "Fernsteuerung erlauben" })).toHaveAttribute("aria-disabled", "true");
    await advance(1);
    expect(screen.getByRole("button", { name: "Fernsteuerung erlauben" })).not.toHaveAttribute("aria-disabled");
    fireEvent.click(screen.getByRole("button", { name: "Fernsteuerung erlauben" }));
    await flush();
    expect(host.callsOf("access_respond")).toEqual([
      { requestId: 5, accept: true, permissions: { remote_control: true, clipboard: false, file_transfer: false, audio: false } },
    ]);
    outside.remove();
  });

  it("keeps the focus inside while open", async () => {
    const { send } = await setup();
    await send("core://access-request", request(5));
    const buttons = ["Ablehnen", "Nur ansehen", "Fernsteuerung erlauben"].map((name) => screen.getByRole("button", { name }));
    const dialog = screen.getByRole("dialog");
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(buttons[1]).toHaveFocus();
    fireEvent.keyDown(dialog, { key: "Tab" });
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(buttons[0]).toHaveFocus();
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(buttons[2]).toHaveFocus();
  });

  it("shows a name and ID the peer only claims as such, and a confirmed one as it is", async () => {
    const { send } = await setup();
    const cases = [
      { confirmed: false, heading: "Erika (Buero-PC) (nicht bestätigt) möchte diesen Bildschirm sehen", label: "Device-ID (nicht bestätigt)", note: true },
      { confirmed: true, heading: "Erika (Buero-PC) möchte diesen Bildschirm sehen", label: "Device-ID", note: false },
      { confirmed: undefined, heading: "Erika (Buero-PC) möchte diesen Bildschirm sehen", label: "Device-ID", note: false },
    ];
    for (const [i, c] of cases.entries()) {
      await send("core://access-request", request(20 + i, { peer_name: "Erika (Buero-PC)", peer_id: 123456782, peer_confirmed: c.confirmed }));
      const dialog = screen.getByRole("dialog");
      expect(heading()).toBe(c.heading);
      expect(within(dialog).getByText(c.label)).toBeInTheDocument();
      expect(within(dialog).getByText("123 456 782")).toBeInTheDocument();
      expect(dialog.querySelector("[data-unconfirmed]") !== null).toBe(c.note);
      fireEvent.click(within(dialog).getByRole("button", { name: "Ablehnen" }));
      await advance(400);
    }
  });

  it("renders a peer's name as text", async () => {
    const { send } = await setup();
    await send("core://access-request", request(5, { peer_name: "<img src=x onerror=alert(1)>" }));
    expect(heading()).toBe("<img src=x onerror=alert(1)> möchte diesen Bildschirm sehen");
    expect(document.querySelector("img")).toBeNull();
  });
});
