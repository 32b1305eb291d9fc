import { act, fireEvent, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { deferredCommand, fakeShell, rejectWith, until } from "../../test-support/fake";
import { readyStatus, renderWith, settled } from "../../test-support/render";
import { ConnectCard } from "../dashboard/ConnectCard";

const waitingEvent = { type: "session", id: 77, role: "controller", peer_name: "", peer_id: null, event: { kind: "waiting_approval" } };

function setup(status: ReturnType<typeof readyStatus> | null = readyStatus()) {
  const shell = fakeShell();
  const refresh = vi.fn(async () => {});
  renderWith(<ConnectCard status={status as never} refresh={refresh} />, shell.backend);
  const id = screen.getByLabelText("Device-ID");
  const password = screen.getByLabelText("Zugriffspasswort (optional)");
  return { ...shell, refresh, id, password };
}

describe("connect card", () => {
  it("goes connecting, then waiting on the approval event, then opens the window and refreshes", async () => {
    const { host, refresh, id } = setup();
    const connects = deferredCommand(host, "session_connect");
    host.respond("session_open_window", null);
    await userEvent.type(id, "12a-34 5678 90");
    expect(id).toHaveValue("123 456 789");
    await userEvent.click(screen.getByRole("button", { name: "Verbinden" }));
    await until(() => connects.length === 1);
    expect(connects[0].args).toEqual({ target: "123456789", password: null });
    expect(host.listening()).toBe(true);
    expect(screen.getByRole("button", { name: "Verbinde…" })).toBeDisabled();

    host.emit("core://event", { type: "rendezvous", online: true, reflexive_addr: null, detail: null });
    host.emit("core://event", waitingEvent);
    await screen.findByRole("button", { name: "Warte auf Freigabe…" });
    expect(screen.getByText("Warte auf Bestätigung der Gegenstelle…")).toBeInTheDocument();

    await act(async () => connects[0].resolve(77));
    await screen.findByRole("button", { name: "Verbinden" });
    expect(host.callsOf("session_open_window")).toEqual([{ session: 77, title: "123 456 789" }]);
    expect(refresh).toHaveBeenCalledTimes(1);
    // The subscription ended with the connect: later events change nothing.
    host.emit("core://event", waitingEvent);
    await settled(host);
    expect(screen.getByRole("button", { name: "Verbinden" })).toBeInTheDocument();
    expect(id).toHaveValue("123 456 789");
  });

  it("shows a refusal under the ID field and keeps both fields", async () => {
    const { host, refresh, id, password } = setup();
    host.handle("session_connect", () =>
      (globalThis as never as { FakeKestavon: { reject(v: unknown): unknown } }).FakeKestavon.reject({
        code: "rejected_by_user",
        message: "Zugriff abgelehnt",
      }),
    );
    await userEvent.type(id, "123456789");
    await userEvent.type(password, "  ");
    await userEvent.click(screen.getByRole("button", { name: "Verbinden" }));
    await screen.findByText("Die Gegenstelle hat den Zugriff abgelehnt oder nicht bestätigt.");
    expect(host.callsOf("session_connect")).toEqual([{ target: "123456789", password: "  " }]);
    expect(host.callsOf("session_open_window")).toEqual([]);
    expect(refresh).not.toHaveBeenCalled();
    expect(id).toHaveAttribute("aria-invalid", "true");
    expect(password).toHaveValue("  ");
  });

  // Each refusal under the field it is about, marked there alone, and gone
  // with the first change of that field, not of the other one.
  it.each([
    ["auth_failed", "Passwort falsch.", "password"],
    ["auth_locked", "Zu viele Fehlversuche, das Gerät hat den Zugriff vorübergehend gesperrt.", "password"],
    ["not_supported", "Das Gerät akzeptiert kein Passwort (keines gesetzt). Ohne Passwort verbinden, dann bestätigt die Gegenstelle.", "password"],
    ["device_offline", "Das Gerät ist nicht online.", "id"],
    ["device_unknown", "Diese Device-ID ist nicht bekannt.", "id"],
    ["network", "Rendezvous-Server nicht erreichbar", "id"],
    ["rejected_by_user", "Die Gegenstelle hat den Zugriff abgelehnt oder nicht bestätigt.", "id"],
  ] as const)("shows %s under its field and clears it when that field changes", async (code, text, field) => {
    const { host, id, password } = setup();
    host.handle("session_connect", () => rejectWith({ code, message: "Rendezvous-Server nicht erreichbar" }));
    await userEvent.type(id, "123456789");
    await userEvent.type(password, "geheim-12");
    await userEvent.click(screen.getByRole("button", { name: "Verbinden" }));
    const shown = await screen.findByText(text);
    const [own, other] = field === "password" ? [password, id] : [id, password];
    expect(own).toHaveAttribute("aria-invalid", "true");
    expect(own).toHaveAttribute("aria-describedby", shown.id);
    expect(other).not.toHaveAttribute("aria-invalid");

    await userEvent.type(other, "1");
    expect(screen.getByText(text)).toBeInTheDocument();
    await userEvent.type(own, "{backspace}");
    expect(screen.queryByText(text)).toBeNull();
    expect(own).not.toHaveAttribute("aria-invalid");
  });

  it("clears the phase and shows the error when the event subscription is refused", async () => {
    const shell = fakeShell();
    const refused = { ...shell.backend, onEvent: () => Promise.reject("Abonnement abgelehnt") };
    renderWith(<ConnectCard status={readyStatus() as never} refresh={vi.fn(async () => {})} />, refused);
    const id = screen.getByLabelText("Device-ID");
    await userEvent.type(id, "123456789");
    await userEvent.click(screen.getByRole("button", { name: "Verbinden" }));
    await screen.findByText("Abonnement abgelehnt");
    expect(screen.getByRole("button", { name: "Verbinden" })).toBeEnabled();
    expect(id).toHaveValue("123 456 789");
  });

  it("shows the window error when the session exists but its window does not open", async () => {
    const { host, id } = setup();
    host.respond("session_connect", 5);
    host.handle("session_open_window", () =>
      (globalThis as never as { FakeKestavon: { reject(v: unknown): unknown } }).FakeKestavon.reject({ code: "window", message: "Fenster ging nicht auf" }),
    );
    await userEvent.type(id, "123456789");
    await userEvent.click(screen.getByRole("button", { name: "Verbinden" }));
    await screen.findByText("Fenster ging nicht auf");
  });

  it("needs nine digits, and a status with a rendezvous server", async () => {
    const { host, id } = setup();
    await userEvent.type(id, "12345678");
    expect(screen.getByRole("button", { name: "Verbinden" })).toBeDisabled();
    fireEvent.submit(id.closest("form")!);
    expect(await screen.findByText("Eine Device-ID hat neun Ziffern.")).toBeInTheDocument();
    expect(host.calls).toEqual([]);
  });

  it.each([
    ["no status", null],
    ["no rendezvous", readyStatus({ rendezvous: null })],
  ])("is disabled with %s", (_what, status) => {
    setup(status);
    expect(screen.getByLabelText("Device-ID")).toBeDisabled();
    expect(screen.getByLabelText("Zugriffspasswort (optional)")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Verbinden" })).toBeDisabled();
  });
});
