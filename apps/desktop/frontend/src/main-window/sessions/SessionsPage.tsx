import { WifiHighIcon } from "@phosphor-icons/react";
import type { SessionSummary } from "../../client/types";
import { Card, EmptyState, PageHead } from "../../components";
import { SessionRow } from "./SessionRow";

export function SessionsPage({ sessions }: { sessions: SessionSummary[] }) {
  return (
    <div>
      <PageHead eyebrow="Sessions" title="Aktive Sessions" />
      {sessions.length === 0 ? (
        <EmptyState
          icon={<WifiHighIcon />}
          title="Keine aktive Session"
          description="Verbinde dich mit einem Gerät oder erlaube einen eingehenden Zugriff."
        />
      ) : (
        <Card padded={false} className="overflow-x-auto">
          <table className="w-full border-collapse text-left text-base">
            <thead>
              <tr className="text-xs uppercase tracking-[0.12em] text-muted">
                <th className="px-5 py-3 font-medium">Gerät</th>
                <th className="px-3 py-3 font-medium">Rolle</th>
                <th className="px-3 py-3 font-medium">Pfad</th>
                <th className="px-3 py-3 font-medium">Seit</th>
                <th className="px-5 py-3">
                  <span className="sr-only">Aktionen</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {sessions.map((session) => (
                <SessionRow key={session.id} session={session} />
              ))}
            </tbody>
          </table>
        </Card>
      )}
      <p className="mt-4 text-sm text-muted">Session-Verlauf und Audit folgen mit dem Konto (Phase 5).</p>
    </div>
  );
}
