import { screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Bridge } from "../../client/bridge";
import { createBackend } from "../../client/backend";
import { fakeShell, rejectWith, until } from "../../test-support/fake";
import { readyStatus, renderWith } from "../../test-support/render";
import { SettingsPage } from "../settings/SettingsPage";
import { storedValue } from "../settings/settings-form";

const stored = { device_name: "Werkbank", rendezvous_addr: "10.0.0.1:21116", rendezvous_key_hex: null, start_minimized: false, stun_server: null, api_url: null };

function setup(status = readyStatus(), defaults: Record<string, unknown> | null = null, settings: object = stored) {
  const shell = fakeShell();
  shell.host.settingsDefaults = defaults;
  shell.host.respond("settings_get", settings);
  shell.host.respond("install_status", { supported: true, installed: false, portable: true, autostart: false, install_dir: "/x" });
  shell.host.respond("settings_save", null);
  const refresh = vi.fn(async () => {});
  renderWith(<SettingsPage coreState={{ phase: "ready", status }} refresh={refresh} />, shell.backend);
  return { ...shell, refresh };
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("settings: network", () => {
  it.each([
    ["device_name", "  Büro  ", "  Büro  "],
    ["rendezvous_addr", " h:1 ", " h:1 "],
    ["rendezvous_key_hex", "  ab  ", "ab"],
    ["api_url", " https://a.example ", "https://a.example"],
    ["stun_server", "\tstun:x:3478\n", "stun:x:3478"],
    ["device_name", "", null],
    ["api_url", "   ", null],
  ] as const)("%s typed %j is stored as %j", (field, typed, value) => {
    expect(storedValue(field, typed)).toBe(value);
  });

  it("sends the whole record with trimmed fields and nulls for cleared ones, then refreshes", async () => {
    const { host, refresh } = setup();
    const name = await screen.findByLabelText("Gerätename");
    await userEvent.clear(name);
    await userEvent.type(screen.getByLabelText("Konto-API (https://…)"), " https://konto.example ");
    expect(screen.getByLabelText("Konto-API (https://…)")).toHaveValue("https://konto.example");
    await userEvent.click(screen.getByLabelText("Beim Start minimiert im Infobereich lassen"));
    await userEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await screen.findByText("Gespeichert. Der Core wurde mit den neuen Einstellungen neu gestartet.");
    expect(host.callsOf("settings_save")).toEqual([
      { settings: { ...stored, device_name: null, api_url: "https://konto.example", start_minimized: true } },
    ]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  const general = ["z. B. Office-PC", "host:21116", "ab12…", "https://host", "stun:host:3478"];
  it.each([
    ["no defaults in the build", null, general],
    [
      "the build's servers",
      {
        device_name: null,
        rendezvous_addr: "rv.example:21116",
        rendezvous_key_hex: "ab".repeat(32),
        start_minimized: false,
        stun_server: "stun:rv.example:3478",
        api_url: "https://konto.example",
      },
      ["z. B. Office-PC", "rv.example:21116", "ab12…", "https://konto.example", "stun:rv.example:3478"],
    ],
    ["only some, empty texts count as none", { rendezvous_addr: "", api_url: "https://k.example", stun_server: 5 }, [
      "z. B. Office-PC",
      "host:21116",
      "ab12…",
      "https://k.example",
      "stun:host:3478",
    ]],
    ["an answer that is no record", "kaputt", general],
  ] as [string, unknown, string[]][])("placeholders with %s", async (_name, defaults, expected) => {
    setup(readyStatus(), defaults as Record<string, unknown> | null);
    const labels = ["Gerätename", "Rendezvous-Server (host:port)", "Serverschlüssel (64 Hex-Zeichen)", "Konto-API (https://…)", "STUN-Server für Videoanrufe"];
    await screen.findByLabelText("Gerätename");
    await until(() => labels.every((label, i) => screen.getByLabelText(label).getAttribute("placeholder") === expected[i]));
  });

  // Without a name of its own in the settings the device is known to peers
  // by the name the core announces (the host's, stored at the first start):
  // the field shows that, and saving without touching it changes nothing.
  it("shows the name peers see while the settings hold none", async () => {
    const { host } = setup(readyStatus({ device_name: "werkstatt-pc" }), null, { ...stored, device_name: null });
    const name = await screen.findByLabelText("Gerätename");
    await until(() => (name as HTMLInputElement).value === "werkstatt-pc");
    await userEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await until(() => host.callsOf("settings_save").length === 1);
    expect(host.callsOf("settings_save")[0]).toEqual({ settings: { ...stored, device_name: null } });

    // Cleared by hand, it stays empty and is sent as none.
    await userEvent.clear(name);
    expect(name).toHaveValue("");
    await userEvent.type(name, "Büro");
    await userEvent.clear(name);
    expect(name).toHaveValue("");
    await userEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await until(() => host.callsOf("settings_save").length === 2);
    expect(host.callsOf("settings_save")[1]).toEqual({ settings: { ...stored, device_name: null } });
  });

  it("shows the backend's refusal, keeps the form and does not refresh", async () => {
    const { host, refresh } = setup();
    host.handle("settings_save", () => rejectWith({ code: "settings", message: "Serverschlüssel muss 64 Hex-Zeichen haben" }));
    await userEvent.type(await screen.findByLabelText("Serverschlüssel (64 Hex-Zeichen)"), "a".repeat(63));
    await userEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await screen.findByText("Serverschlüssel muss 64 Hex-Zeichen haben");
    expect(refresh).not.toHaveBeenCalled();
    expect(screen.getByLabelText("Serverschlüssel (64 Hex-Zeichen)")).toHaveValue("a".repeat(63));
  });

  it("falls back to an empty record when the settings cannot be read", async () => {
    const { host, backend } = fakeShell();
    host.handle("settings_get", () => rejectWith({ code: "settings", message: "kaputt" }));
    host.respond("settings_save", null);
    renderWith(<SettingsPage coreState={{ phase: "loading" }} refresh={async () => {}} />, backend);
    const name = await screen.findByLabelText("Gerätename");
    expect(name).toHaveValue("");
    await userEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await until(() => host.callsOf("settings_save").length === 1);
    expect(host.callsOf("settings_save")[0]).toEqual({
      settings: { device_name: null, rendezvous_addr: null, rendezvous_key_hex: null, start_minimized: false, stun_server: null, api_url: null },
    });
  });

  it("without the shell shows the desktop-only text, no start card and no facts", () => {
    renderWith(<SettingsPage coreState={{ phase: "unavailable" }} refresh={async () => {}} />, createBackend(new Bridge({})));
    expect(screen.getByText("Einstellungen sind nur in der Desktop-App verfügbar.")).toBeInTheDocument();
    expect(screen.queryByText("Start")).toBeNull();
    expect(screen.getByText("Core nicht verbunden.")).toBeInTheDocument();
  });
});

describe("settings: start", () => {
  it("shows what the backend reports, not what was asked for", async () => {
    const { host } = setup();
    host.respond("autostart_set", false);
    await userEvent.click(await screen.findByRole("button", { name: "Autostart ein" }));
    await screen.findByText("Autostart entfernt.");
    expect(host.callsOf("autostart_set")).toEqual([{ enabled: true }]);
    expect(screen.getByRole("button", { name: "Autostart ein" })).toBeInTheDocument();
    expect(screen.getByText("Portable-Modus (Daten neben dem Programm)")).toBeInTheDocument();
    host.respond("autostart_set", true);
    await userEvent.click(screen.getByRole("button", { name: "Autostart ein" }));
    await screen.findByText("Startet künftig beim Anmelden, minimiert im Infobereich.");
    expect(screen.getByRole("button", { name: "Autostart aus" })).toBeInTheDocument();
  });
});

describe("settings: access password", () => {
  it.each([
    ["seven characters", "abcdefg", true],
    ["eight characters", "abcdefgh", false],
    ["four astral characters (eight UTF-16 units)", "😀😀😀😀", false],
    ["three astral characters and a letter", "😀😀😀a", true],
  ])("%s: set button disabled %s", async (_what, password, disabled) => {
    setup();
    await userEvent.type(screen.getByLabelText("Neues Zugriffspasswort (min. 8 Zeichen)"), password);
    expect(screen.getByRole("button", { name: "Passwort setzen" }).hasAttribute("disabled")).toBe(disabled);
  });

  it("refuses a repeat that differs, sets, and shows the backend's length refusal", async () => {
    const { host, refresh } = setup();
    host.respond("access_password_set", null);
    const next = screen.getByLabelText("Neues Zugriffspasswort (min. 8 Zeichen)");
    const repeat = screen.getByLabelText("Wiederholen");
    await userEvent.type(next, "abcdefgh");
    await userEvent.type(repeat, "abcdefgX");
    await userEvent.click(screen.getByRole("button", { name: "Passwort setzen" }));
    expect(screen.getByText("Die Passwörter stimmen nicht überein.")).toBeInTheDocument();
    expect(host.callsOf("access_password_set")).toEqual([]);

    await userEvent.clear(repeat);
    await userEvent.type(repeat, "abcdefgh");
    await userEvent.click(screen.getByRole("button", { name: "Passwort setzen" }));
    await screen.findByText("Zugriffspasswort gesetzt. Es wird nie übertragen (PAKE).");
    expect(host.callsOf("access_password_set")).toEqual([{ password: "abcdefgh" }]);
    expect(next).toHaveValue("");
    expect(repeat).toHaveValue("");
    expect(refresh).toHaveBeenCalledTimes(1);

    host.handle("access_password_set", () =>
      rejectWith({ code: "password_too_short", message: "Das Zugriffspasswort braucht mindestens 8 Zeichen" }),
    );
    await userEvent.type(next, "😀😀😀😀");
    await userEvent.type(repeat, "😀😀😀😀");
    await userEvent.click(screen.getByRole("button", { name: "Passwort setzen" }));
    await screen.findByText("Das Zugriffspasswort braucht mindestens 8 Zeichen");
    expect(next).toHaveValue("😀😀😀😀");
  });

  it("offers removal only with a password set and sends null", async () => {
    setup(readyStatus({ has_access_password: false }));
    expect(screen.queryByRole("button", { name: "Passwort entfernen" })).toBeNull();
    expect(screen.getByText("Kein Zugriffspasswort")).toBeInTheDocument();
  });

  it("removes with null", async () => {
    const { host } = setup(readyStatus({ has_access_password: true }));
    host.respond("access_password_set", null);
    expect(screen.getByText("Zugriffspasswort ist gesetzt")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Passwort entfernen" }));
    await screen.findByText("Zugriffspasswort entfernt. Zugriffe müssen bestätigt werden.");
    expect(host.callsOf("access_password_set")).toEqual([{ password: null }]);
  });
});

describe("settings: appearance and facts", () => {
  it.each([
    [null, "Dunkel"],
    ["light", "Hell"],
    ["system", "System"],
    ["sepia", "Dunkel"],
  ])("stored %s opens with %s chosen", (storedTheme, label) => {
    if (storedTheme !== null) localStorage.setItem("kestavon.theme", storedTheme);
    setup();
    expect(screen.getByRole("radio", { name: label })).toHaveAttribute("aria-checked", "true");
  });

  it("stores and applies the choice at once", async () => {
    setup();
    await userEvent.click(screen.getByRole("radio", { name: "Hell" }));
    expect(localStorage.getItem("kestavon.theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    await userEvent.click(screen.getByRole("radio", { name: "System" }));
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    await userEvent.click(screen.getByRole("radio", { name: "Dunkel" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByRole("radio", { name: "Dunkel" })).toHaveAttribute("aria-checked", "true");
  });

  it.each([
    ["os", "Geschützte Dateien (nur dieser Benutzer, nicht verschlüsselt)"],
    ["volatile", "Flüchtig – geht beim Beenden verloren"],
  ])("key store %s", (keyStore, text) => {
    setup(readyStatus({ key_store: keyStore, device_id: null }));
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getAllByText("nicht registriert").length).toBe(1);
  });
});

