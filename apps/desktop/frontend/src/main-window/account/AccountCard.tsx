import { SignOutIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { useBackend } from "../../client/context";
import { Badge, Button, Card, Fact } from "../../components";
import type { AccountRecord } from "./account-types";

export function AccountCard({ account, refresh }: { account: AccountRecord; refresh: () => Promise<void> }) {
  const backend = useBackend();
  const [loggingOut, setLoggingOut] = useState<"here" | "everywhere" | null>(null);

  // Whatever the service answers, the page asks again what is stored: a
  // failed logout shows nothing of its own.
  const logout = async (everywhere: boolean) => {
    setLoggingOut(everywhere ? "everywhere" : "here");
    try {
      await backend.accountLogout(everywhere);
    } catch {
      // the refresh shows where the installation stands
    }
    setLoggingOut(null);
    await refresh();
  };

  const active = account.status === "active";
  return (
    <Card featured className="h-full">
      <div className="flex flex-col gap-5">
        <div className="flex items-center justify-between gap-3">
          <p className="text-xs font-medium uppercase tracking-[0.12em] text-muted">
            {account.kind === "business" ? "Unternehmenskonto" : "Privatkonto"}
          </p>
          <Badge tone={active ? "accent" : "warning"}>{active ? "Aktiv · verifiziert" : account.status}</Badge>
        </div>
        <dl className="m-0 grid grid-cols-2 gap-4">
          <Fact label="E-Mail" value={account.email} mono />
          <Fact label="Mobilnummer" value={account.phone ?? "–"} mono />
          {account.organization && (
            <Fact
              label="Organisation"
              value={`${account.organization.name} (${account.organization.role})`}
              className="col-span-2"
            />
          )}
        </dl>
        <div className="flex flex-wrap gap-2">
          <Button
            variant="secondary"
            size="sm"
            leading={<SignOutIcon />}
            loading={loggingOut === "here"}
            disabled={loggingOut !== null}
            onClick={() => void logout(false)}
          >
            {loggingOut === "here" ? "Melde ab…" : "Abmelden"}
          </Button>
          <Button
            variant="ghost"
            size="sm"
            loading={loggingOut === "everywhere"}
            disabled={loggingOut !== null}
            onClick={() => void logout(true)}
          >
            {loggingOut === "everywhere" ? "Melde überall ab…" : "Überall abmelden"}
          </Button>
        </div>
      </div>
    </Card>
  );
}
