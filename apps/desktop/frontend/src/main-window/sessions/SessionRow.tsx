import { ArrowSquareOutIcon, PlugIcon } from "@phosphor-icons/react";
import { useBackend } from "../../client/context";
import type { SessionSummary } from "../../client/types";
import { Badge, Button, pathLabel, StatusDot } from "../../components";
import { claimedName, spacedId, timeOfDay, UNCONFIRMED } from "../../format";

// One registered session as a table row; the dashboard and the sessions page
// share it. Its actions report nothing back.
export function SessionRow({ session }: { session: SessionSummary }) {
  const backend = useBackend();
  const controller = session.role === "controller";
  return (
    <tr data-session={session.id} className="border-t border-subtle whitespace-nowrap first:border-t-0">
      <td className="px-5 py-3">
        <span className="flex items-center gap-2">
          <StatusDot size="sm" status="online" label={session.peer_name} />
          {session.peer_id !== null && (
            <span className="kv-mono text-xs text-muted">{spacedId(session.peer_id)}</span>
          )}
          {session.peer_confirmed === false && <span className="text-xs text-muted">{UNCONFIRMED}</span>}
        </span>
      </td>
      <td className="px-3 py-3">
        {controller ? <Badge tone="accent">Steuert</Badge> : <Badge tone="neutral">Wird gesteuert</Badge>}
      </td>
      <td className="px-3 py-3 text-secondary">{pathLabel(session.path) ?? "–"}</td>
      <td className="kv-mono px-3 py-3 text-secondary">{timeOfDay(session.started_at_ms)}</td>
      <td className="px-5 py-3">
        <span className="flex justify-end gap-1">
          {controller && (
            <Button
              variant="ghost"
              size="sm"
              leading={<ArrowSquareOutIcon />}
              onClick={() =>
                void backend
                  .sessionOpenWindow(session.id, claimedName(session.peer_name, session.peer_confirmed))
                  .catch(() => {})
              }
            >
              Fenster
            </Button>
          )}
          <Button
            variant="ghost"
            size="sm"
            leading={<PlugIcon />}
            onClick={() => void backend.sessionDisconnect(session.id).catch(() => {})}
          >
            Trennen
          </Button>
        </span>
      </td>
    </tr>
  );
}
