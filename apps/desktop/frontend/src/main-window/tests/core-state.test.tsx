import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Bridge } from "../../client/bridge";
import { createBackend } from "../../client/backend";
import { deferredCommand, fakeShell, rejectWith, until } from "../../test-support/fake";
import { settled } from "../../test-support/render";
import { useCoreStateHolder, type CoreStateHolder } from "../core-state";
import { CoreStatusLabel } from "../CoreStatusLabel";

function Probe({ backend, out }: { backend: ReturnType<typeof createBackend>; out: { holder?: CoreStateHolder } }) {
  const holder = useCoreStateHolder(backend);
  out.holder = holder;
  return <CoreStatusLabel state={holder.state} />;
}

const status = (rendezvous: string | null, name = "A") => ({
  device_id: "123456789",
  fingerprint: "f",
  core_version: "0.1.0",
  protocol_version: "1.0",
  local_addr: "0.0.0.0:1",
  rendezvous,
  rendezvous_online: rendezvous ? "198.51.100.7:1" : null,
  rendezvous_state: rendezvous ? ("online" as const) : null,
  rendezvous_detail: null,
  key_store: "os",
  has_access_password: false,
  device_name: name,
});

describe("CoreStateHolder", () => {
  it("reads status and sessions once the event subscription stands, then on every core event", async () => {
    const { host, backend } = fakeShell();
    host.respond("core_status", status(null));
    host.respond("sessions_list", [{ id: 1 }]);
    const out: { holder?: CoreStateHolder } = {};
    render(<Probe backend={backend} out={out} />);
    expect(screen.getByText("Core startet")).toBeInTheDocument();
    await screen.findByText("Bereit · nur lokales Netz (kein Rendezvous)");
    expect(host.listening()).toBe(true);
    expect(out.holder!.sessions).toEqual([{ id: 1 }]);

    const events = [
      { type: "session", id: 1, role: "controller", peer_name: "p", peer_id: null, event: { kind: "stats", rtt_ms: 1, fps: 30, kbps: 9, loss_percent: 0, encoder: "x" } },
      { type: "session", id: 2, role: "controlled", peer_name: "q", peer_id: 5, event: { kind: "call_signal", signal: { type: "ring" } } },
      { type: "rendezvous", online: true, reflexive_addr: "1.2.3.4:5", detail: null },
      { type: "error", error: { code: "x", message: "y" } },
    ];
    await act(async () => {
      for (const event of events) host.emit("core://event", event);
      await until(() => host.callsOf("core_status").length === 5 && host.callsOf("sessions_list").length === 5);
    });
    await settled(host);
    expect(host.callsOf("core_status")).toHaveLength(5);
  });

  it("keeps the newest answer when an older refresh finishes last", async () => {
    const { host, backend } = fakeShell();
    const statuses = deferredCommand(host, "core_status");
    host.respond("sessions_list", []);
    const out: { holder?: CoreStateHolder } = {};
    render(<Probe backend={backend} out={out} />);
    await until(() => statuses.length === 1);
    host.emit("core://event", { type: "registered", device_id: 1 });
    await until(() => statuses.length === 2);

    await act(async () => statuses[1].resolve(status("h:1")));
    await screen.findByText("Bereit · Rendezvous konfiguriert");
    await act(async () => statuses[0].resolve(status(null)));
    await settled(host);
    expect(screen.getByText("Bereit · Rendezvous konfiguriert")).toBeInTheDocument();
  });

  it("shows the first failure and keeps the session list it had", async () => {
    const { host, backend } = fakeShell();
    host.respond("core_status", status("h:1"));
    let sessions: unknown = [{ id: 3 }];
    host.handle("sessions_list", () => sessions);
    const out: { holder?: CoreStateHolder } = {};
    render(<Probe backend={backend} out={out} />);
    await screen.findByText("Bereit · Rendezvous konfiguriert");
    host.handle("core_status", () => rejectWith({ code: "network", message: "Endpunkt weg" }));
    sessions = rejectWith("Command sessions_list not found");
    await act(() => out.holder!.refresh());
    expect(screen.getByText("Core-Fehler: Endpunkt weg")).toBeInTheDocument();
    expect(out.holder!.sessions).toEqual([{ id: 3 }]);
    expect(out.holder!.state).toEqual({ phase: "error", error: { code: "network", message: "Endpunkt weg" } });
  });

  it("still reads once when the event subscription is refused", async () => {
    const { host, backend } = fakeShell();
    host.respond("core_status", status(null));
    host.respond("sessions_list", [{ id: 4 }]);
    const refused = { ...backend, onEvent: () => Promise.reject("Abonnement abgelehnt") };
    const out: { holder?: CoreStateHolder } = {};
    render(<Probe backend={refused} out={out} />);
    await screen.findByText("Bereit · nur lokales Netz (kein Rendezvous)");
    expect(out.holder!.sessions).toEqual([{ id: 4 }]);
    expect(host.callsOf("core_status")).toHaveLength(1);
  });

  // The line follows the server, not just its setting: green only while the
  // device is announced there.
  it.each([
    ["online", null, "online", "Bereit · Rendezvous konfiguriert"],
    ["connecting", null, "connecting", "Verbinde mit dem Rendezvous-Server…"],
    ["unreachable", "Rendezvous-Server nicht erreichbar", "error", "Rendezvous-Server nicht erreichbar · neuer Versuch folgt"],
    ["unreachable", "Rendezvous: AuthFailed: unknown", "error", "Keine Anmeldung am Rendezvous: Rendezvous: AuthFailed: unknown · neuer Versuch folgt"],
    ["lost", "Verbindung beendet: keine Antwort der Gegenstelle", "warning", "Verbindung zum Rendezvous-Server verloren, verbinde neu…"],
  ] as const)("with the server %s (%s) shows a %s dot and its line", async (state, detail, dot, text) => {
    const { host, backend } = fakeShell();
    host.respond("core_status", { ...status("h:1"), rendezvous_online: null, rendezvous_state: state, rendezvous_detail: detail });
    host.respond("sessions_list", []);
    render(<Probe backend={backend} out={{}} />);
    await screen.findByText(text);
    expect(screen.getByTestId("core-status")).toHaveAttribute("data-status", dot);
  });

  it("is unavailable without the shell and calls nothing", async () => {
    const backend = createBackend(new Bridge({}));
    render(<Probe backend={backend} out={{}} />);
    await screen.findByText("Core nicht verbunden (Browser-Vorschau)");
  });
});
