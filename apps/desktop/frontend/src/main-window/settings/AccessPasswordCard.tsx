import { useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import type { CoreStatus } from "../../client/types";
import { Button, Card, StatusDot, TextField } from "../../components";
import { textLength } from "../../format";

export const MIN_PASSWORD_LENGTH = 8;

export function AccessPasswordCard({ status, refresh }: { status: CoreStatus | null; refresh: () => Promise<void> }) {
  const backend = useBackend();
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const hasPassword = status?.has_access_password === true;

  const change = async (password: string | null) => {
    if (password !== null && repeat !== password) {
      setMessage({ ok: false, text: "Die Passwörter stimmen nicht überein." });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await backend.accessPasswordSet(password);
      await refresh();
      setNext("");
      setRepeat("");
      setMessage({
        ok: true,
        text:
          password !== null
            ? "Zugriffspasswort gesetzt. Es wird nie übertragen (PAKE)."
            : "Zugriffspasswort entfernt. Zugriffe müssen bestätigt werden.",
      });
    } catch (failure) {
      setMessage({ ok: false, text: failureText(failure) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Zugriff auf dieses Gerät">
      <div className="flex flex-col gap-4">
        <p className="text-base text-secondary">
          Ohne Passwort muss jeder Zugriff hier am Bildschirm bestätigt werden. Mit Passwort ist unbeaufsichtigter Zugriff
          möglich; nach fünf Fehlversuchen sperrt das Gerät.
        </p>
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <TextField
            label="Neues Zugriffspasswort (min. 8 Zeichen)"
            type="password"
            autoComplete="new-password"
            value={next}
            onChange={(e) => setNext(e.target.value)}
          />
          <TextField
            label="Wiederholen"
            type="password"
            autoComplete="new-password"
            value={repeat}
            onChange={(e) => setRepeat(e.target.value)}
          />
        </div>
        <div className="flex flex-wrap items-center gap-3">
          <Button onClick={() => void change(next)} disabled={busy || textLength(next) < MIN_PASSWORD_LENGTH} loading={busy}>
            Passwort setzen
          </Button>
          {hasPassword && (
            <Button variant="danger" onClick={() => void change(null)} disabled={busy}>
              Passwort entfernen
            </Button>
          )}
          {message ? (
            <StatusDot size="sm" status={message.ok ? "online" : "error"} label={message.text} />
          ) : hasPassword ? (
            <StatusDot size="sm" status="online" label="Zugriffspasswort ist gesetzt" />
          ) : (
            <StatusDot size="sm" status="warning" label="Kein Zugriffspasswort" />
          )}
        </div>
      </div>
    </Card>
  );
}
