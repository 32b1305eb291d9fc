import { motion } from "motion/react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useBackend } from "../../client/context";
import { errorText, toUiError } from "../../client/errors";
import { PageHead } from "../../components";
import { Enter } from "../../motion/Enter";
import { staggerContainer } from "../../motion/presets";
import type { CoreState } from "../core-state";
import { type AccountStatus, type AccountView, shownApiUrl } from "./account-types";
import { AnonymousView } from "./AnonymousView";
import { SignedInView } from "./SignedInView";
import { VerifyView } from "./VerifyView";

// Which of the page's views to show comes from the account status alone; the
// page moves on only through its own commands.
export function AccountPage({ coreState }: { coreState: CoreState }) {
  const backend = useBackend();
  const [view, setView] = useState<AccountView>({ view: "loading" });
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const issued = useRef(0);
  const mounted = useRef(true);

  // Loads may overlap (a refresh right after another); only the newest one
  // decides the view.
  const load = useCallback(async () => {
    if (!backend.available) {
      setView({ view: "error", message: "Konto ist nur in der Desktop-App verfügbar." });
      return;
    }
    const ticket = ++issued.current;
    try {
      const result = (await backend.accountStatus()) as AccountStatus;
      if (!mounted.current || ticket !== issued.current) return;
      setStatus(result);
      setView(
        result.logged_in && result.account ? { view: "signed_in", account: result.account } : { view: "anonymous", mode: "login" },
      );
    } catch (failure) {
      if (!mounted.current || ticket !== issued.current) return;
      const error = toUiError(failure);
      if (error.code === "no_api") {
        setView({ view: "error", message: errorText(error) });
      } else {
        setStatus(null);
        setView({ view: "anonymous", mode: "login" });
      }
    }
  }, [backend]);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const apiUrl = shownApiUrl(status?.api_url);
  const title = view.view === "signed_in" ? `${view.account.first_name} ${view.account.last_name}` : "KESTAVON Konto";

  return (
    <motion.div variants={staggerContainer} initial="initial" animate="animate" className="flex flex-col gap-5">
      <Enter>
        <PageHead
          eyebrow="Konto"
          title={title}
          className="mb-1"
          aside={apiUrl !== null ? <span className="kv-mono text-sm text-muted">{apiUrl}</span> : undefined}
        />
      </Enter>
      {view.view === "loading" && <p className="text-base text-secondary">Lade…</p>}
      {view.view === "error" && (
        <Enter>
          <section className="rounded-lg border border-subtle bg-surface1 p-5 shadow-level1">
            <p role="alert" className="text-base text-warning">
              {view.message}
            </p>
          </section>
        </Enter>
      )}
      {view.view === "anonymous" && (
        <AnonymousView
          mode={view.mode}
          onMode={(mode) => setView({ view: "anonymous", mode })}
          onSignedIn={load}
          onVerify={(email) => setView({ view: "verify", email })}
        />
      )}
      {view.view === "verify" && <VerifyView email={view.email} refresh={load} />}
      {view.view === "signed_in" && <SignedInView account={view.account} coreState={coreState} refresh={load} />}
    </motion.div>
  );
}
