import { ArrowRightIcon, BuildingsIcon, UserIcon, UserPlusIcon } from "@phosphor-icons/react";
import { useState, type FormEvent, type ReactNode } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Button, TextField } from "../../components";
import { cx } from "../../components/cx";
import {
  type AccountKind,
  deliveryFailed,
  emptyRegistration,
  type RegistrationForm,
  registrationProblem,
  registrationRequest,
} from "./registration";

const kinds: { value: AccountKind; label: string; icon: ReactNode }[] = [
  { value: "private", label: "Privat", icon: <UserIcon /> },
  { value: "business", label: "Unternehmen", icon: <BuildingsIcon /> },
];

type TextKey = Exclude<keyof RegistrationForm, "kind" | "terms">;

export function RegisterForm({ onRegistered }: { onRegistered: (email: string) => void }) {
  const backend = useBackend();
  const [form, setForm] = useState<RegistrationForm>(emptyRegistration);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const field = (key: TextKey, label: string, autoComplete: string, extra: Record<string, unknown> = {}) => (
    <TextField
      label={label}
      autoComplete={autoComplete}
      value={form[key]}
      onChange={(event) => {
        const value = event.target.value;
        setForm((current) => ({ ...current, [key]: value }));
      }}
      {...extra}
    />
  );

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const problem = registrationProblem(form);
    if (problem !== null) {
      setMessage(problem);
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      const reply = await backend.accountRegister(registrationRequest(form));
      if (typeof (reply as { delivery?: unknown } | null)?.delivery !== "object") {
        throw new Error("Antwort des Kontodienstes ohne Zustellstatus.");
      }
      if (deliveryFailed(reply)) {
        setMessage(
          "Der Code konnte nicht an alle Kanäle zugestellt werden. Im nächsten Schritt kann er erneut angefordert werden.",
        );
      }
      onRegistered(form.email.trim().toLowerCase());
    } catch (failure) {
      setMessage(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form noValidate onSubmit={(event) => void submit(event)} className="flex flex-col gap-4">
      <div role="radiogroup" aria-label="Kontoart" className="flex gap-2">
        {kinds.map((kind) => (
          <button
            key={kind.value}
            type="button"
            role="radio"
            aria-checked={form.kind === kind.value}
            onClick={() => setForm((current) => ({ ...current, kind: kind.value }))}
            className={cx(
              "inline-flex h-9 items-center gap-2 rounded-md border px-4 text-sm font-medium transition-colors duration-[var(--kv-duration-fast)]",
              form.kind === kind.value
                ? "border-edge-accent bg-accent-soft text-accent"
                : "border-subtle bg-surface2 text-secondary hover:text-primary",
            )}
          >
            <span aria-hidden="true" className="inline-flex text-[16px]">
              {kind.icon}
            </span>
            {kind.label}
          </button>
        ))}
      </div>
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
        {field("first_name", "Vorname", "given-name")}
        {field("last_name", "Nachname", "family-name")}
        {field("email", "E-Mail-Adresse", "email", { type: "email" })}
        {field("phone", "Mobilnummer", "tel", {
          type: "tel",
          placeholder: "+49 151 1234567",
          hint: "Mit Ländervorwahl; ein Code kommt per SMS.",
        })}
        {field("password", "Passwort (min. 12 Zeichen)", "new-password", { type: "password" })}
        {field("password2", "Passwort wiederholen", "new-password", { type: "password" })}
      </div>
      {form.kind === "business" && (
        <div data-testid="company-block" className="grid grid-cols-1 gap-4 rounded-md border border-subtle p-4 sm:grid-cols-2">
          {field("company", "Firmenname", "organization", { className: "sm:col-span-2" })}
          {field("street", "Straße und Hausnummer", "street-address", { className: "sm:col-span-2" })}
          {field("postal_code", "PLZ", "postal-code")}
          {field("city", "Ort", "address-level2")}
          {field("country", "Land (ISO, z. B. DE)", "country", { maxLength: 2 })}
          {field("vat_id", "USt-IdNr. (optional)", "off")}
        </div>
      )}
      <label className="flex items-start gap-3 text-sm text-secondary">
        <input
          type="checkbox"
          checked={form.terms}
          onChange={(event) => {
            const terms = event.target.checked;
            setForm((current) => ({ ...current, terms }));
          }}
          className="mt-0.5 h-4 w-4 shrink-0 accent-[var(--kv-accent-default)]"
        />
        <span>
          Ich bestätige, dass alle Angaben wahr sind, und akzeptiere die Nutzungsbedingungen von KESTAVON. Konten mit
          falschen Angaben werden gesperrt.
        </span>
      </label>
      {message !== null && (
        <p role="alert" className="text-sm text-error">
          {message}
        </p>
      )}
      <div>
        <Button
          type="submit"
          size="lg"
          leading={<UserPlusIcon />}
          trailing={<ArrowRightIcon />}
          loading={busy}
          disabled={busy}
        >
          {busy ? "Registriere…" : "Kostenlos registrieren"}
        </Button>
      </div>
    </form>
  );
}
