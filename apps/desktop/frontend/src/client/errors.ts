import type { UiError } from "./types";

// Anything a failed call can produce (a command's {code, message}, the shell's
// plain-text refusal, a script error) in the one form pages show.
export function toUiError(value: unknown): UiError {
  if (typeof value === "object" && value !== null && "code" in value && "message" in value) {
    return value as UiError;
  }
  return { code: "unknown", message: describe(value) };
}

function describe(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}

const texts: Record<string, string> = {
  device_offline: "Das Gerät ist nicht online.",
  device_unknown: "Diese Device-ID ist nicht bekannt.",
  no_path: "Kein Verbindungsweg gefunden (LAN, direkt und Relay fehlgeschlagen).",
  auth_failed: "Passwort falsch.",
  auth_locked: "Zu viele Fehlversuche, das Gerät hat den Zugriff vorübergehend gesperrt.",
  rejected_by_user: "Die Gegenstelle hat den Zugriff abgelehnt oder nicht bestätigt.",
  rate_limited: "Am Gerät sind zu viele offene Anfragen. Bitte gleich noch einmal versuchen.",
  not_supported:
    "Das Gerät akzeptiert kein Passwort (keines gesetzt). Ohne Passwort verbinden, dann bestätigt die Gegenstelle.",
  no_rendezvous: "Kein Rendezvous-Server eingetragen (Einstellungen → Netzwerk).",
  timeout: "Zeitüberschreitung.",
  unauthenticated: "Bitte erneut anmelden.",
  token_invalid: "Bitte erneut anmelden.",
  credentials_invalid: "E-Mail oder Passwort ist falsch.",
  donations_unavailable: "Spenden per Abo werden gerade eingerichtet und sind in Kürze verfügbar.",
  verification_unavailable:
    "Registrierung ist derzeit nicht möglich: Der Bestätigungsversand (E-Mail/SMS) ist auf dem Server noch nicht eingerichtet.",
};

// The German text a page shows for an error: a fixed text for the codes the
// user can act on, the backend's own message for everything else.
export function errorText(error: UiError): string {
  return Object.prototype.hasOwnProperty.call(texts, error.code) ? texts[error.code] : String(error.message);
}

export function failureText(value: unknown): string {
  return errorText(toUiError(value));
}
