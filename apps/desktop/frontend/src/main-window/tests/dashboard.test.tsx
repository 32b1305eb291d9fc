import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { SessionSummary } from "../../client/types";
import { deferredCommand, fakeShell, rejectWith, until } from "../../test-support/fake";
import { readyStatus, renderWith, settled } from "../../test-support/render";
import type { CoreState } from "../core-state";
import { Dashboard } from "../dashboard/Dashboard";
import { PlaceholderPage } from "../placeholder/PlaceholderPage";
import { SessionsPage } from "../sessions/SessionsPage";

const session = (id: number, overrides: Partial<SessionSummary> = {}): SessionSummary => ({
  id,
  role: "controller",
  peer_name: `Peer ${id}`,
  peer_id: 123456789,
  path: "lan",
  started_at_ms: new Date(2024, 0, 1, 9, 5).getTime(),
  ...overrides,
});

function renderDashboard(coreState: CoreState, sessions: SessionSummary[] = [], configure?: (host: ReturnType<typeof fakeShell>["host"]) => void) {
  const shell = fakeShell();
  configure?.(shell.host);
  const refresh = vi.fn(async () => {});
  const onNavigate = vi.fn();
  renderWith(<Dashboard coreState={coreState} refresh={refresh} onNavigate={onNavigate} sessions={sessions} />, shell.backend);
  return { ...shell, refresh, onNavigate };
}

describe("dashboard", () => {
  it("while the core loads shows placeholders and unknown states", () => {
    const { container } = renderWith(
      <Dashboard coreState={{ phase: "loading" }} refresh={async () => {}} onNavigate={() => {}} sessions={[]} />,
      fakeShell().backend,
    );
    expect(container.querySelector(".kv-skeleton")).not.toBeNull();
    expect(screen.getByText("Nicht registriert")).toBeInTheDocument();
    expect(screen.getByText("Kein Core – Sicherheitsstatus unbekannt")).toBeInTheDocument();
    expect(screen.getByText("nicht konfiguriert")).toBeInTheDocument();
    expect(screen.getAllByText("–")).toHaveLength(2);
    expect(screen.getByText("Keine aktive Session")).toBeInTheDocument();
  });

  it("offers registration with a server, shows its failure, and refreshes after success", async () => {
    const { host, refresh } = renderDashboard({ phase: "ready", status: readyStatus({ device_id: null }) }, [], (h) => {
      h.handle("core_register", () => rejectWith({ code: "no_rendezvous", message: "Kein Rendezvous-Server konfiguriert" }));
    });
    await userEvent.click(screen.getByRole("button", { name: "Am Rendezvous registrieren" }));
    await screen.findByText("Kein Rendezvous-Server eingetragen (Einstellungen → Netzwerk).");
    expect(refresh).not.toHaveBeenCalled();

    const answers = deferredCommand(host, "core_register");
    await userEvent.click(screen.getByRole("button", { name: "Am Rendezvous registrieren" }));
    await screen.findByRole("button", { name: "Registriere…" });
    expect(screen.queryByText(/Kein Rendezvous-Server eingetragen/)).toBeNull();
    await until(() => answers.length === 1);
    await act(async () => answers[0].resolve("123456789"));
    await screen.findByRole("button", { name: "Am Rendezvous registrieren" });
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("without a server offers to enter one, twice, and says why", async () => {
    const { onNavigate } = renderDashboard({ phase: "ready", status: readyStatus({ device_id: null, rendezvous: null }) });
    expect(screen.getByText("Ohne Rendezvous-Server sind keine Verbindungen möglich.")).toBeInTheDocument();
    const buttons = screen.getAllByRole("button", { name: "Server eintragen" });
    expect(buttons).toHaveLength(2);
    await userEvent.click(buttons[0]);
    expect(onNavigate).toHaveBeenCalledWith("settings");
  });

  it("shows the core error with its details and retries through refresh", async () => {
    const { refresh } = renderDashboard({ phase: "error", error: { code: "core", message: "Endpunkt belegt" } });
    expect(screen.getByText("Der Core konnte nicht gestartet werden")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Details anzeigen" }));
    expect(screen.getByText("core: Endpunkt belegt")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Erneut versuchen" }));
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["portable", { supported: true, installed: false, portable: true, autostart: false, install_dir: "/opt/k" }, "KESTAVON läuft gerade portable. Installiert bringt es mehr:"],
    ["uninstalled", { supported: true, installed: false, portable: false, autostart: false, install_dir: "/opt/k" }, "KESTAVON läuft gerade ohne Installation. Installiert bringt es mehr:"],
    ["installed", { supported: true, installed: true, portable: false, autostart: true, install_dir: "/opt/k" }, null],
    ["unsupported", { supported: false, installed: false, portable: false, autostart: false, install_dir: "" }, null],
  ])("install card when %s", async (_what, status, text) => {
    const { host } = renderDashboard({ phase: "ready", status: readyStatus() }, [], (h) => h.respond("install_status", status));
    await settled(host);
    if (text === null) expect(screen.queryByText("Auf diesem PC installieren")).toBeNull();
    else expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("installs with the checkbox's choice and stays busy; a failure ends busy with its text", async () => {
    const { host } = renderDashboard({ phase: "ready", status: readyStatus() }, [], (h) => {
      h.respond("install_status", { supported: true, installed: false, portable: false, autostart: false, install_dir: "/home/u/.local/lib/kestavon" });
      h.handle("install_local", () => rejectWith({ code: "install", message: "Kopieren: kein Platz" }));
    });
    await screen.findByText("Ohne Adminrechte, nach /home/u/.local/lib/kestavon");
    // What installing brings, as this system does it.
    expect(within(screen.getByTestId("install-card")).getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "Eintrag im Anwendungsmenü und fester Programmordner",
      "Autostart beim Anmelden, minimiert im Infobereich",
      "Immer erreichbar für unbeaufsichtigten Zugriff (mit Zugriffspasswort)",
    ]);
    await userEvent.click(screen.getByLabelText("Beim Anmelden starten"));
    await userEvent.click(screen.getByRole("button", { name: "Jetzt installieren" }));
    await screen.findByText("Kopieren: kein Platz");
    expect(host.callsOf("install_local")).toEqual([{ autostart: false }]);
    host.respond("install_local", "/home/u/.local/lib/kestavon/kestavon");
    await userEvent.click(screen.getByRole("button", { name: "Jetzt installieren" }));
    await screen.findByRole("button", { name: "Installiere…" });
    await settled(host);
    expect(screen.getByRole("button", { name: "Installiere…" })).toBeDisabled();
  });

  it("lists the first four of five sessions and offers all of them", async () => {
    const sessions = [1, 2, 3, 4, 5].map((id) => session(id));
    const { onNavigate } = renderDashboard({ phase: "ready", status: readyStatus() }, sessions);
    expect(document.querySelectorAll("tr[data-session]")).toHaveLength(4);
    expect(screen.queryByText("Peer 5")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Alle" }));
    expect(onNavigate).toHaveBeenCalledWith("sessions");
  });

  it.each([
    [true, "Zugriffspasswort gesetzt"],
    [false, "Kein Zugriffspasswort (nur Bestätigung)"],
  ])("security card with password %s", (has, text) => {
    renderDashboard({ phase: "ready", status: readyStatus({ has_access_password: has }) });
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByText("Sichere Verbindung")).toBeInTheDocument();
  });

  // The server card and the registration badge follow the server: an ID
  // held while the server is down is no registration anyone can use.
  const down = "Rendezvous-Server nicht erreichbar";
  const gone = "Verbindung beendet: keine Antwort der Gegenstelle";
  it.each([
    [{ rendezvous_online: "198.51.100.7:1" }, "angemeldet", "198.51.100.7:1", null, "Registriert"],
    [{ rendezvous_online: null, rendezvous_state: "connecting" }, "verbinde…", "–", null, "Verbinde…"],
    [{ rendezvous_online: null, rendezvous_state: "unreachable", rendezvous_detail: down }, "nicht erreichbar", "–", down, "Server nicht erreichbar"],
    [{ rendezvous_online: null, rendezvous_state: "lost", rendezvous_detail: gone }, "Verbindung verloren", "–", gone, "Verbindung verloren"],
    [{ rendezvous_online: null, rendezvous_state: null, rendezvous: null }, "nicht konfiguriert", "–", null, "Registriert"],
    // A shell that reports no state: the public address decides.
    [{ rendezvous_online: null, rendezvous_state: undefined }, "verbinde…", "–", null, "Verbinde…"],
    [{ rendezvous_state: "unreachable", device_id: null }, "nicht erreichbar", "198.51.100.7:41641", null, "Nicht registriert"],
  ] as const)("server card %j", (overrides, state, address, why, badge) => {
    renderDashboard({ phase: "ready", status: readyStatus(overrides as never) });
    const card = screen.getByText("Server").closest("section")!;
    expect(within(card).getByText(state)).toBeInTheDocument();
    expect(within(card).getByText("Öffentliche Adresse").nextElementSibling).toHaveTextContent(address);
    if (why) expect(within(card).getByText(why)).toBeInTheDocument();
    expect(within(screen.getByTestId("device-card")).getByText(badge)).toBeInTheDocument();
  });
});

describe("session rows", () => {
  it("offer a window only for controller sessions and act on the session", async () => {
    const { host, backend } = fakeShell();
    host.respond("session_open_window", null);
    host.respond("session_disconnect", null);
    renderWith(
      <SessionsPage
        sessions={[
          session(1, { peer_name: "Büro", peer_id: 987654321, path: "relay" }),
          session(2, { role: "controlled", peer_id: null, path: null }),
        ]}
      />,
      backend,
    );
    const [first, second] = [...document.querySelectorAll("tr[data-session]")] as HTMLElement[];
    expect(first).toHaveTextContent("987 654 321");
    expect(first).toHaveTextContent("Steuert");
    expect(first).toHaveTextContent("Relay");
    expect(first).toHaveTextContent("09:05");
    expect(second).toHaveTextContent("Wird gesteuert");
    expect(within(second).getAllByRole("cell")[2]).toHaveTextContent("–");
    expect(within(second).queryByRole("button", { name: "Fenster" })).toBeNull();
    await userEvent.click(within(first).getByRole("button", { name: "Fenster" }));
    await userEvent.click(within(second).getByRole("button", { name: "Trennen" }));
    await until(() => host.calls.length === 2);
    expect(host.callsOf("session_open_window")).toEqual([{ session: 1, title: "Büro" }]);
    expect(host.callsOf("session_disconnect")).toEqual([{ session: 2 }]);
  });

  it("mark a peer that only names itself, and title its window so", async () => {
    const { host, backend } = fakeShell();
    host.respond("session_open_window", null);
    renderWith(
      <SessionsPage
        sessions={[
          session(1, { peer_name: "Erika (Buero-PC)", peer_id: 123456782, peer_confirmed: false }),
          session(2, { peer_name: "Werkstatt", peer_id: 987654321, peer_confirmed: true }),
          session(3, { peer_name: "Alt", peer_id: 111111111 }),
        ]}
      />,
      backend,
    );
    const [claimed, confirmed, older] = [...document.querySelectorAll("tr[data-session]")] as HTMLElement[];
    expect(within(claimed).getAllByRole("cell")[0]).toHaveTextContent("Erika (Buero-PC)123 456 782(nicht bestätigt)");
    expect(confirmed).not.toHaveTextContent("nicht bestätigt");
    expect(older).not.toHaveTextContent("nicht bestätigt");
    await userEvent.click(within(claimed).getByRole("button", { name: "Fenster" }));
    await userEvent.click(within(confirmed).getByRole("button", { name: "Fenster" }));
    await until(() => host.calls.length === 2);
    expect(host.callsOf("session_open_window")).toEqual([
      { session: 1, title: "Erika (Buero-PC) (nicht bestätigt)" },
      { session: 2, title: "Werkstatt" },
    ]);
  });

  // An incoming session is listed from its connection on; until the owner
  // lets it in (or its password is proved) it controls nothing.
  it.each([
    ["controlled", "opening", "Wartet auf Freigabe", "connecting"],
    ["controlled", "active", "Wird gesteuert", "online"],
    ["controlled", undefined, "Wird gesteuert", "online"],
    ["controller", "active", "Steuert", "online"],
    ["controller", "ended", "Beendet", "offline"],
  ] as const)("a %s session %s reads %s", (role, state, badge, dot) => {
    renderWith(<SessionsPage sessions={[session(1, { role, state })]} />, fakeShell().backend);
    const row = document.querySelector("tr[data-session]") as HTMLElement;
    expect(within(row).getAllByRole("cell")[1]).toHaveTextContent(new RegExp(`^${badge}$`));
    expect(row.querySelector("[data-status]")).toHaveAttribute("data-status", dot);
  });

  it("the dashboard says while this device is controlled, by whom, and ends it from there", async () => {
    const sessions = [
      session(1, { role: "controlled", state: "opening", peer_name: "Wartender" }),
      session(2, { role: "controlled", state: "active", peer_name: "Laptop Anna", peer_id: 555000111 }),
      session(3, { role: "controller", state: "active", peer_name: "Büro" }),
    ];
    const { host } = renderDashboard({ phase: "ready", status: readyStatus() }, sessions, (h) => h.respond("session_disconnect", null));
    const notice = screen.getByTestId("controlled-notice");
    expect(notice).toHaveTextContent("Dieses Gerät wird gerade gesteuert");
    expect(notice).toHaveTextContent("von Laptop Anna555 000 111");
    expect(notice).not.toHaveTextContent("Wartender");
    expect(notice).not.toHaveTextContent("Büro");
    await userEvent.click(within(notice).getByRole("button", { name: "Trennen" }));
    await until(() => host.callsOf("session_disconnect").length === 1);
    expect(host.callsOf("session_disconnect")).toEqual([{ session: 2 }]);
  });

  it.each([
    ["waiting for approval", [session(1, { role: "controlled", state: "opening" })]],
    ["only controlling another", [session(1, { role: "controller" })]],
    ["nothing", []],
  ])("the dashboard says nothing of being controlled while %s", (_name, sessions) => {
    renderDashboard({ phase: "ready", status: readyStatus() }, sessions);
    expect(screen.queryByTestId("controlled-notice")).toBeNull();
  });

  it("empty sessions page", () => {
    renderWith(<SessionsPage sessions={[]} />, fakeShell().backend);
    expect(screen.getByText("Verbinde dich mit einem Gerät oder erlaube einen eingehenden Zugriff.")).toBeInTheDocument();
  });
});

describe("placeholder pages", () => {
  it.each([
    ["favorites", "Favoriten", "Keine Favoriten", "Umsetzungsstand: Favoriten-Sync: Phase 5. Siehe docs/status.md."],
    ["files", "Dateien", "Keine Übertragungen", "Umsetzungsstand: Dateitransfer: Phase 4. Siehe docs/status.md."],
    ["address-book", "Adressbuch", "Adressbuch ist leer", "Umsetzungsstand: Adressbuch: Phase 5. Siehe docs/status.md."],
  ] as const)("%s", async (page, title, empty, stage) => {
    const onNavigate = vi.fn();
    renderWith(<PlaceholderPage page={page} onNavigate={onNavigate} />, fakeShell().backend);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(title);
    expect(screen.getByText(empty)).toBeInTheDocument();
    expect(screen.getByText(stage)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Zum Dashboard" }));
    expect(onNavigate).toHaveBeenCalledWith("dashboard");
  });
});
