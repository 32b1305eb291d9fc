import { ArrowRightIcon } from "@phosphor-icons/react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useBackend } from "../../client/context";
import { errorText, toUiError } from "../../client/errors";
import { Button, TextField } from "../../components";

export interface SignInFormProps {
  onSignedIn: () => Promise<void>;
  onVerify: (email: string) => void;
}

export function SignInForm({ onSignedIn, onVerify }: SignInFormProps) {
  const backend = useBackend();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [totpShown, setTotpShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const totpField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (totpShown) totpField.current?.focus();
  }, [totpShown]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || email === "" || password === "") return;
    setBusy(true);
    setError(null);
    // A shown code field that was left empty sends no code; one that holds
    // only blanks sends an empty one, which the service judges.
    const code = totpShown && totp !== "" ? totp.trim() : null;
    try {
      await backend.accountLogin(email.trim(), password, code);
      await onSignedIn();
    } catch (failure) {
      const reason = toUiError(failure);
      if (reason.code === "mfa_required") setTotpShown(true);
      else if (reason.code === "not_verified") onVerify(email.trim());
      else setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form noValidate onSubmit={(event) => void submit(event)} className="flex flex-col gap-4">
      <TextField
        label="E-Mail-Adresse"
        type="email"
        autoComplete="username"
        value={email}
        onChange={(event) => setEmail(event.target.value)}
      />
      <TextField
        label="Passwort"
        type="password"
        autoComplete="current-password"
        value={password}
        onChange={(event) => setPassword(event.target.value)}
      />
      {totpShown && (
        <TextField
          ref={totpField}
          label="Code der Authenticator-App"
          inputMode="numeric"
          autoComplete="one-time-code"
          mono
          hint="Zwei-Faktor ist für dieses Konto aktiv."
          value={totp}
          onChange={(event) => setTotp(event.target.value)}
        />
      )}
      {error !== null && (
        <p role="alert" className="text-sm text-error">
          {error}
        </p>
      )}
      <div>
        <Button
          type="submit"
          size="lg"
          trailing={<ArrowRightIcon />}
          loading={busy}
          disabled={busy || email === "" || password === ""}
        >
          {busy ? "Melde an…" : "Anmelden"}
        </Button>
      </div>
    </form>
  );
}
