import { describe, expect, it } from "vitest";
import { errorText, toUiError } from "../errors";

describe("toUiError and errorText", () => {
  // [what the call was rejected with, the UiError, the text shown]
  const cases: [unknown, { code: string; message: string }, string][] = [
    ["Command core_statux not found", { code: "unknown", message: "Command core_statux not found" }, "Command core_statux not found"],
    [null, { code: "unknown", message: "null" }, "null"],
    [undefined, { code: "unknown", message: "undefined" }, "undefined"],
    [new Error("boom"), { code: "unknown", message: "boom" }, "boom"],
    [{ code: "x" }, { code: "unknown", message: "[object Object]" }, "[object Object]"],
    [{ code: "network", message: "Netzwerk weg" }, { code: "network", message: "Netzwerk weg" }, "Netzwerk weg"],
    [{ code: "auth_locked", message: "egal" }, { code: "auth_locked", message: "egal" }, "Zu viele Fehlversuche, das Gerät hat den Zugriff vorübergehend gesperrt."],
    [{ code: "device_offline", message: "m" }, { code: "device_offline", message: "m" }, "Das Gerät ist nicht online."],
    [{ code: "device_unknown", message: "m" }, { code: "device_unknown", message: "m" }, "Diese Device-ID ist nicht bekannt."],
    [{ code: "no_path", message: "m" }, { code: "no_path", message: "m" }, "Kein Verbindungsweg gefunden (LAN, direkt und Relay fehlgeschlagen)."],
    [{ code: "auth_failed", message: "m" }, { code: "auth_failed", message: "m" }, "Passwort falsch."],
    [{ code: "rate_limited", message: "m" }, { code: "rate_limited", message: "m" }, "Am Gerät sind zu viele offene Anfragen. Bitte gleich noch einmal versuchen."],
    [{ code: "rejected_by_user", message: "m" }, { code: "rejected_by_user", message: "m" }, "Die Gegenstelle hat den Zugriff abgelehnt oder nicht bestätigt."],
    [{ code: "not_supported", message: "m" }, { code: "not_supported", message: "m" }, "Das Gerät akzeptiert kein Passwort (keines gesetzt). Ohne Passwort verbinden, dann bestätigt die Gegenstelle."],
    [{ code: "no_rendezvous", message: "m" }, { code: "no_rendezvous", message: "m" }, "Kein Rendezvous-Server eingetragen (Einstellungen → Netzwerk)."],
    [{ code: "timeout", message: "m" }, { code: "timeout", message: "m" }, "Zeitüberschreitung."],
    [{ code: "unauthenticated", message: "m" }, { code: "unauthenticated", message: "m" }, "Bitte erneut anmelden."],
    [{ code: "token_invalid", message: "m" }, { code: "token_invalid", message: "m" }, "Bitte erneut anmelden."],
    [{ code: "credentials_invalid", message: "m" }, { code: "credentials_invalid", message: "m" }, "E-Mail oder Passwort ist falsch."],
    [{ code: "donations_unavailable", message: "m" }, { code: "donations_unavailable", message: "m" }, "Spenden per Abo werden gerade eingerichtet und sind in Kürze verfügbar."],
    [{ code: "verification_unavailable", message: "m" }, { code: "verification_unavailable", message: "m" }, "Registrierung ist derzeit nicht möglich: Der Bestätigungsversand (E-Mail/SMS) ist auf dem Server noch nicht eingerichtet."],
    [{ code: "password_too_short", message: "Das Zugriffspasswort braucht mindestens 8 Zeichen" }, { code: "password_too_short", message: "Das Zugriffspasswort braucht mindestens 8 Zeichen" }, "Das Zugriffspasswort braucht mindestens 8 Zeichen"],
    [{ code: "toString", message: "Code, den Objekte erben" }, { code: "toString", message: "Code, den Objekte erben" }, "Code, den Objekte erben"],
  ];

  it.each(cases)("%j", (rejection, uiError, text) => {
    expect(toUiError(rejection)).toEqual(uiError);
    expect(errorText(toUiError(rejection))).toBe(text);
  });

  it("returns a UiError object itself, extra keys and all", () => {
    const value = { code: "settings", message: "kein Datenverzeichnis", extra: 1 };
    expect(toUiError(value)).toBe(value);
  });
});
