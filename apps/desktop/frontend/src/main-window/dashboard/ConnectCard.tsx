import { ArrowRightIcon } from "@phosphor-icons/react";
import { useState, type FormEvent } from "react";
import { useBackend } from "../../client/context";
import { errorText, toUiError } from "../../client/errors";
import type { CoreStatus } from "../../client/types";
import { Button, Card, TextField } from "../../components";
import { normaliseDeviceIdInput } from "../../format";

type Phase = "connecting" | "waiting" | null;

// The refusals that are about the password typed (or not typed): shown under
// the password field. Every other failure concerns the device asked for.
const PASSWORD_CODES = new Set(["auth_failed", "auth_locked", "not_supported"]);

type FieldError = { field: "id" | "password"; text: string } | null;

export function ConnectCard({ status, refresh }: { status: CoreStatus | null; refresh: () => Promise<void> }) {
  const backend = useBackend();
  const [idText, setIdText] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<FieldError>(null);
  const [phase, setPhase] = useState<Phase>(null);
  const disabled = status === null || status.rendezvous === null;
  const digits = idText.replace(/\D/g, "");
  const complete = digits.length === 9;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (disabled || phase !== null) return;
    if (!complete) {
      setError({ field: "id", text: "Eine Device-ID hat neun Ziffern." });
      return;
    }
    const title = idText;
    setPhase("connecting");
    setError(null);
    // The approval wait is announced by an event of the new session, whose
    // id is not known before the connect returns: any waiting_approval counts.
    let unsubscribe: (() => void) | null = null;
    try {
      unsubscribe = await backend.onEvent((coreEvent) => {
        if (coreEvent.type === "session" && coreEvent.event.kind === "waiting_approval") {
          setPhase((current) => (current === "connecting" ? "waiting" : current));
        }
      });
      const session = await backend.sessionConnect(digits, password === "" ? null : password);
      await backend.sessionOpenWindow(session, title);
      await refresh();
    } catch (failure) {
      const e = toUiError(failure);
      setError({ field: PASSWORD_CODES.has(e.code) ? "password" : "id", text: errorText(e) });
    } finally {
      unsubscribe?.();
      setPhase(null);
    }
  };

  const label = phase === "connecting" ? "Verbinde…" : phase === "waiting" ? "Warte auf Freigabe…" : "Verbinden";

  return (
    <Card className="h-full" data-testid="connect-card">
      <form noValidate onSubmit={submit} className="flex h-full flex-col gap-4">
        <p className="text-xs font-medium uppercase tracking-[0.12em] text-muted">Mit anderem Gerät verbinden</p>
        <TextField
          label="Device-ID"
          hideLabel
          mono
          inputMode="numeric"
          autoComplete="off"
          placeholder="123 456 789"
          value={idText}
          onChange={(e) => {
            setIdText(normaliseDeviceIdInput(e.target.value));
            // An error about this field goes with the change it asked for.
            setError((shown) => (shown?.field === "id" ? null : shown));
          }}
          error={error?.field === "id" ? error.text : undefined}
          disabled={disabled}
          className="[&_input]:text-xl"
        />
        <TextField
          label="Zugriffspasswort (optional)"
          type="password"
          autoComplete="off"
          placeholder="Zugriffspasswort, sonst Bestätigung am Ziel"
          value={password}
          onChange={(e) => {
            setPassword(e.target.value);
            setError((shown) => (shown?.field === "password" ? null : shown));
          }}
          error={error?.field === "password" ? error.text : undefined}
          hint={phase === "waiting" ? "Warte auf Bestätigung der Gegenstelle…" : undefined}
          disabled={disabled}
        />
        <Button
          type="submit"
          size="lg"
          trailing={<ArrowRightIcon />}
          disabled={disabled || !complete || phase !== null}
          loading={phase !== null}
        >
          {label}
        </Button>
        <p className="mt-auto text-sm text-muted">
          Reihenfolge: LAN, direkt, NAT-Traversal, Relay. Der gewählte Pfad wird in der Session angezeigt.
        </p>
      </form>
    </Card>
  );
}
