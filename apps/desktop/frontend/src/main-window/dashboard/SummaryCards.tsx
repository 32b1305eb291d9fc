import { LockKeyIcon, WifiHighIcon } from "@phosphor-icons/react";
import type { CoreStatus, SessionSummary } from "../../client/types";
import { Button, Card, EmptyState, SecuritySummary, StatusDot } from "../../components";
import { SessionRow } from "../sessions/SessionRow";
import type { PageId } from "../pages";
import { rendezvousStanding } from "../rendezvous-standing";

export function ActiveSessionsCard({
  sessions,
  onNavigate,
  className,
}: {
  sessions: SessionSummary[];
  onNavigate: (page: PageId) => void;
  className?: string;
}) {
  if (sessions.length === 0) {
    return (
      <Card title="Aktive Sessions" className={className}>
        <EmptyState
          icon={<WifiHighIcon />}
          title="Keine aktive Session"
          description="Verbinde dich mit einem Gerät, dann erscheint die Session hier."
        />
      </Card>
    );
  }
  return (
    <Card
      title="Aktive Sessions"
      padded={false}
      className={className}
      action={
        <Button variant="ghost" size="sm" onClick={() => onNavigate("sessions")} className="mr-3 mt-[-6px]">
          Alle
        </Button>
      }
    >
      {/* No sideways scrolling: the rows fit the card, the names give way. */}
      <div className="pb-2">
        <table className="w-full border-collapse text-left text-base">
          <tbody>
            {sessions.slice(0, 4).map((session) => (
              <SessionRow key={session.id} session={session} compact />
            ))}
          </tbody>
        </table>
      </div>
    </Card>
  );
}

export function SecurityCard({ status, onNavigate }: { status: CoreStatus | null; onNavigate: (page: PageId) => void }) {
  return (
    <Card title="Sicherheit">
      {status ? (
        <div className="flex flex-col gap-4">
          <SecuritySummary encrypted authenticated />
          <div className="flex flex-wrap items-center justify-between gap-2">
            {status.has_access_password ? (
              <StatusDot size="sm" status="online" label="Zugriffspasswort gesetzt" />
            ) : (
              <StatusDot size="sm" status="warning" label="Kein Zugriffspasswort (nur Bestätigung)" />
            )}
            <Button variant="ghost" size="sm" leading={<LockKeyIcon />} onClick={() => onNavigate("settings")}>
              Ändern
            </Button>
          </div>
        </div>
      ) : (
        <StatusDot size="sm" status="offline" label="Kein Core – Sicherheitsstatus unbekannt" />
      )}
    </Card>
  );
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1.5">
      <dt className="text-sm text-secondary">{label}</dt>
      <dd className="m-0 text-right text-sm">{children}</dd>
    </div>
  );
}

export function ServerCard({ status, onNavigate }: { status: CoreStatus | null; onNavigate: (page: PageId) => void }) {
  const standing = status ? rendezvousStanding(status) : "none";
  const rendezvous = {
    none: { dot: "offline" as const, text: "nicht konfiguriert" },
    online: { dot: "online" as const, text: "angemeldet" },
    connecting: { dot: "connecting" as const, text: "verbinde…" },
    unreachable: { dot: "error" as const, text: "nicht erreichbar" },
    lost: { dot: "warning" as const, text: "Verbindung verloren" },
  }[standing];
  // The reason, where the server was not reached or refused.
  const why = status && (standing === "unreachable" || standing === "lost") ? status.rendezvous_detail : null;
  return (
    <Card title="Server">
      <dl className="m-0 flex flex-col">
        <Row label="Rendezvous">
          <StatusDot size="sm" status={rendezvous.dot} label={rendezvous.text} />
        </Row>
        <Row label="Öffentliche Adresse">
          <span data-selectable="" className="kv-mono text-primary">
            {status?.rendezvous_online ?? "–"}
          </span>
        </Row>
        <Row label="Lokaler Endpunkt">
          <span data-selectable="" className="kv-mono text-primary">
            {status?.local_addr ?? "–"}
          </span>
        </Row>
      </dl>
      {why && <p className="mt-2 text-sm text-muted">{why}</p>}
      {status && status.rendezvous === null && (
        <Button variant="secondary" size="sm" className="mt-4" onClick={() => onNavigate("settings")}>
          Server eintragen
        </Button>
      )}
    </Card>
  );
}
