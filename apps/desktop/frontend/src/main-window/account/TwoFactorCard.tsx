import { ShieldCheckIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Badge, Button, Card, Fact, TextField } from "../../components";
import { sixDigits } from "../../format";

interface SetupReply {
  secret_base32: string;
  otpauth_url: string;
}

export function TwoFactorCard({ enabled, refresh }: { enabled: boolean; refresh: () => Promise<void> }) {
  const backend = useBackend();
  const [setup, setSetup] = useState<SetupReply | null>(null);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // One action at a time; on failure the secret and the typed code stay.
  const run = async (command: () => Promise<unknown>, success: string, after: (reply: unknown) => void) => {
    setBusy(true);
    setMessage(null);
    try {
      const reply = await command();
      setMessage(success);
      after(reply);
      setCode("");
      await refresh();
    } catch (failure) {
      setMessage(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const codeField = (label: string) => (
    <TextField
      label={label}
      mono
      inputMode="numeric"
      autoComplete="one-time-code"
      value={code}
      onChange={(event) => setCode(sixDigits(event.target.value))}
    />
  );

  return (
    <Card
      title="Zwei-Faktor (Authenticator-App)"
      action={enabled ? <Badge tone="accent">Aktiv</Badge> : <Badge>Aus</Badge>}
      className="h-full"
    >
      <div className="flex flex-col gap-4">
        <p className="text-base text-secondary">
          Schützt das Konto zusätzlich zum Passwort mit zeitbasierten Codes (TOTP), z. B. Microsoft oder Google
          Authenticator.
        </p>
        {!enabled && setup === null && (
          <div>
            <Button
              variant="secondary"
              leading={<ShieldCheckIcon />}
              loading={busy}
              disabled={busy}
              onClick={() =>
                void run(
                  () => backend.accountMfaSetup(),
                  "Geheimnis erzeugt. Bitte in der App eintragen und mit einem Code bestätigen.",
                  (reply) => setSetup(reply as SetupReply),
                )
              }
            >
              {busy ? "Richte ein…" : "Einrichten"}
            </Button>
          </div>
        )}
        {!enabled && setup !== null && (
          <>
            <dl className="m-0 grid grid-cols-1 gap-4">
              <Fact label="Geheimnis (manuell eintragen)" value={<span className="break-all">{setup.secret_base32}</span>} mono />
              <Fact label="otpauth-Link" value={<span className="break-all">{setup.otpauth_url}</span>} mono />
            </dl>
            {codeField("Erster Code aus der App")}
            <div>
              <Button
                loading={busy}
                disabled={busy || code.length !== 6}
                onClick={() => void run(() => backend.accountMfaEnable(code), "Zwei-Faktor ist aktiv.", () => setSetup(null))}
              >
                {busy ? "Aktiviere…" : "Aktivieren"}
              </Button>
            </div>
          </>
        )}
        {enabled && (
          <>
            {codeField("Aktueller Code zum Deaktivieren")}
            <div>
              <Button
                variant="danger"
                loading={busy}
                disabled={busy || code.length !== 6}
                onClick={() =>
                  void run(() => backend.accountMfaDisable(code), "Zwei-Faktor ist deaktiviert.", () => setSetup(null))
                }
              >
                {busy ? "Deaktiviere…" : "Deaktivieren"}
              </Button>
            </div>
          </>
        )}
        {message !== null && <p className="text-sm text-secondary">{message}</p>}
      </div>
    </Card>
  );
}
