import { Card, StatusDot } from "../../components";
import { cx } from "../../components/cx";
import { Enter } from "../../motion/Enter";
import { RegisterForm } from "./RegisterForm";
import { SignInForm } from "./SignInForm";

const benefits = [
  "Geräte zentral verwalten und sperren",
  "Gegenseite sieht dein verifiziertes Konto vor der Freigabe",
  "Videoanrufe auch über NAT (eigener TURN-Server)",
  "Zwei-Faktor mit Authenticator-App",
];

const tabs = [
  { mode: "login", label: "Anmelden" },
  { mode: "register", label: "Registrieren" },
] as const;

export interface AnonymousViewProps {
  mode: "login" | "register";
  onMode: (mode: "login" | "register") => void;
  onSignedIn: () => Promise<void>;
  onVerify: (email: string) => void;
}

export function AnonymousView({ mode, onMode, onSignedIn, onVerify }: AnonymousViewProps) {
  return (
    <div className="grid grid-cols-1 gap-5 lg:grid-cols-12">
      <Enter className="lg:col-span-5">
        <Card featured>
          <div className="flex flex-col gap-4">
            <p className="text-xs font-medium uppercase tracking-[0.12em] text-muted">Kostenlos für Privat und Unternehmen</p>
            <h2 className="kv-display text-xl text-primary">Ein Konto, alle Geräte</h2>
            <ul className="m-0 flex list-none flex-col gap-2 p-0">
              {benefits.map((text) => (
                <li key={text}>
                  <StatusDot size="sm" status="online" label={text} />
                </li>
              ))}
            </ul>
            <p className="text-sm text-secondary">
              Kostenlos, wenn alle Angaben echt sind und E-Mail-Adresse sowie Mobilnummer per Code bestätigt wurden.
              Passwörter werden mit Argon2id gespeichert, Tokens nur als Hash.
            </p>
          </div>
        </Card>
      </Enter>
      <Enter className="lg:col-span-7">
        <Card>
          <div role="tablist" aria-label="Konto" className="mb-5 inline-flex gap-1 rounded-md border border-subtle bg-surface2 p-1">
            {tabs.map((tab) => (
              <button
                key={tab.mode}
                type="button"
                role="tab"
                aria-selected={mode === tab.mode}
                onClick={() => onMode(tab.mode)}
                className={cx(
                  "h-8 rounded-sm px-4 text-sm font-medium transition-colors duration-[var(--kv-duration-fast)]",
                  mode === tab.mode ? "bg-surface1 text-primary shadow-level2" : "text-secondary hover:text-primary",
                )}
              >
                {tab.label}
              </button>
            ))}
          </div>
          {mode === "login" ? (
            <SignInForm onSignedIn={onSignedIn} onVerify={onVerify} />
          ) : (
            <RegisterForm onRegistered={onVerify} />
          )}
        </Card>
      </Enter>
    </div>
  );
}
