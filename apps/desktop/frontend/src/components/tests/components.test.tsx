import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { Button, ConnectionStatus, DeviceIdDisplay, ErrorPanel, SecuritySummary, TextField } from "..";

describe("TextField", () => {
  it.each([
    ["error and hint", { error: "Falsch", hint: "Tipp" }, "f-error", "Falsch", true],
    ["hint only", { hint: "Tipp" }, "f-hint", "Tipp", false],
    ["neither", {}, null, null, false],
  ] as const)("%s", (_what, props, describedBy, text, invalid) => {
    render(<TextField id="f" label="Name" {...props} />);
    const input = screen.getByLabelText("Name");
    expect(input.getAttribute("aria-describedby")).toBe(describedBy);
    if (describedBy) expect(document.getElementById(describedBy)).toHaveTextContent(text!);
    expect(input.getAttribute("aria-invalid")).toBe(invalid ? "true" : null);
    if (props && "error" in props) expect(screen.queryByText("Tipp")).toBeNull();
  });

  it("generates an id of its own and keeps a hidden label readable", () => {
    render(<TextField label="Device-ID" hideLabel hint="h" />);
    const input = screen.getByLabelText("Device-ID");
    expect(input.id).not.toBe("");
    expect(input.getAttribute("aria-describedby")).toBe(`${input.id}-hint`);
    expect(screen.getByText("Device-ID")).toHaveClass("sr-only");
  });
});

describe("DeviceIdDisplay", () => {
  it.each([
    ["123456789", ["123", "456", "789"], "Device-ID 123 456 789"],
    ["12345", ["123", "45"], "Device-ID 123 45"],
    ["123-456 789", ["123", "456", "789"], "Device-ID 123 456 789"],
    ["abc", ["abc"], "Device-ID abc"],
  ])("%s", (id, groups, label) => {
    render(<DeviceIdDisplay id={id} />);
    const display = screen.getByRole("group", { name: label });
    expect([...display.children].map((child) => child.textContent)).toEqual(groups);
  });

  it("shows the missing-ID text and the loading placeholder", () => {
    const { rerender, container } = render(<DeviceIdDisplay id={null} />);
    expect(screen.getByText("Noch keine Device-ID. Das Gerät ist nicht am Rendezvous registriert.")).toBeInTheDocument();
    rerender(<DeviceIdDisplay id="123456789" loading />);
    expect(container.querySelector("[aria-hidden='true'].kv-skeleton")).not.toBeNull();
    expect(screen.queryByRole("group")).toBeNull();
  });
});

describe("ConnectionStatus", () => {
  it.each([
    ["connecting", "Verbinde", "connecting"],
    ["connected", "Verbunden", "online"],
    ["reconnecting", "Verbindung wird wiederhergestellt", "warning"],
    ["disconnected", "Getrennt", "offline"],
    ["error", "Fehler", "error"],
  ] as const)("state %s", (state, label, dot) => {
    const { container } = render(<ConnectionStatus state={state} />);
    expect(screen.getByText(label)).toBeInTheDocument();
    expect(container.querySelector(`[data-status="${dot}"]`)).not.toBeNull();
    expect(container.textContent).toBe(label);
  });

  it.each([
    ["lan", "LAN", null],
    ["direct", "Direkt", null],
    ["p2p", "P2P", null],
    ["relay", "Relay", "Verbindung läuft über einen Relay-Server (Ende-zu-Ende verschlüsselt)"],
  ] as const)("path %s", (path, label, tooltip) => {
    render(<ConnectionStatus state="connected" path={path} />);
    const element = screen.getByText(label);
    expect(element.getAttribute("title")).toBe(tooltip);
    expect(element).toHaveClass(path === "relay" ? "text-warning" : "text-accent");
  });

  it("shows each figure only when given, with a readable label", () => {
    const { container } = render(<ConnectionStatus state="connected" rttMs={23} fps={30} mbps={12.04} compact />);
    expect(container.textContent).toBe("VerbundenLatenz 23 msBildrate 30 FPSBitrate 12.0 Mbit/s");
    expect(screen.getByText("Latenz")).toHaveClass("sr-only");
  });
});

describe("SecuritySummary", () => {
  it.each([
    [true, true, undefined, "Sichere Verbindung", ["Ende-zu-Ende verschlüsselt", "Gegenstelle authentifiziert"]],
    [false, true, "relay", "Verbindungshinweis", ["Nicht verschlüsselt", "Gegenstelle authentifiziert", "Relay aktiv (Umweg über Server)"]],
    [true, false, "lan", "Verbindungshinweis", ["Ende-zu-Ende verschlüsselt", "Gegenstelle nicht geprüft", "Direkt im lokalen Netz"]],
    [true, true, "p2p", "Sichere Verbindung", ["Ende-zu-Ende verschlüsselt", "Gegenstelle authentifiziert", "Direkte Verbindung"]],
  ] as const)("encrypted %s, authenticated %s, path %s", (encrypted, authenticated, path, heading, lines) => {
    render(<SecuritySummary encrypted={encrypted} authenticated={authenticated} path={path} />);
    const title = screen.getByRole("heading");
    expect(title).toHaveTextContent(heading);
    const list = title.nextElementSibling as HTMLElement;
    expect([...list.children].map((line) => line.textContent)).toEqual(lines);
  });
});

describe("Button", () => {
  it("hides its icons from assistive technology, marks busy and ignores clicks while disabled", async () => {
    let clicks = 0;
    const { rerender } = render(
      <Button leading={<i>L</i>} trailing={<i>T</i>} loading onClick={() => clicks++}>
        Verbinde…
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Verbinde…" });
    expect(button).toHaveAttribute("aria-busy", "true");
    expect(within(button).getByText("T").parentElement).toHaveAttribute("aria-hidden", "true");
    expect(within(button).getByText("T").parentElement).toHaveClass("bg-black-15");
    rerender(
      <Button variant="secondary" trailing={<i>T</i>} disabled onClick={() => clicks++}>
        Verbinden
      </Button>,
    );
    expect(within(screen.getByRole("button")).getByText("T").parentElement).toHaveClass("bg-surface3");
    await userEvent.click(screen.getByRole("button"), { pointerEventsCheck: 0 });
    expect(clicks).toBe(0);
    expect(screen.getByRole("button")).toHaveClass("disabled:opacity-50");
  });
});

describe("ErrorPanel", () => {
  it("opens and closes its details and offers retry", async () => {
    let retries = 0;
    render(<ErrorPanel title="T" description="D" reasons={["a", "b"]} details="core: kaputt" onRetry={() => retries++} />);
    expect(screen.getByRole("alert")).toBeInTheDocument();
    expect(screen.queryByText("core: kaputt")).toBeNull();
    const toggle = screen.getByRole("button", { name: "Details anzeigen" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    await userEvent.click(toggle);
    expect(screen.getByText("core: kaputt")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Details ausblenden" })).toHaveAttribute("aria-expanded", "true");
    await userEvent.click(screen.getByRole("button", { name: "Erneut versuchen" }));
    expect(retries).toBe(1);
  });

  it("renders outside text as text, never as markup", () => {
    render(<ErrorPanel title="<img src=x onerror=alert(1)>" details="<b>x</b>" />);
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
  });
});
