import { ArrowSquareOutIcon, PlugIcon } from "@phosphor-icons/react";
import { useBackend } from "../../client/context";
import type { SessionSummary } from "../../client/types";
import { Badge, Button, pathLabel, StatusDot, type Status } from "../../components";
import type { BadgeTone } from "../../components/Badge";
import { claimedName, spacedId, timeOfDay, UNCONFIRMED } from "../../format";

// Where a listed session stands; a shell that says nothing lists only
// sessions that run.
export function sessionState(session: SessionSummary): "opening" | "active" | "ended" {
  return session.state === "opening" || session.state === "ended" ? session.state : "active";
}

// An incoming session is listed from its first moment, while its peer still
// proves the password or the owner is asked: it is not controlling anything
// yet, and the row says so.
function roleBadge(session: SessionSummary): { tone: BadgeTone; text: string } {
  const state = sessionState(session);
  if (state === "ended") return { tone: "neutral", text: "Beendet" };
  if (session.role === "controller") return { tone: "accent", text: "Steuert" };
  if (state === "opening") return { tone: "warning", text: "Wartet auf Freigabe" };
  return { tone: "neutral", text: "Wird gesteuert" };
}

const dots: Record<ReturnType<typeof sessionState>, Status> = {
  opening: "connecting",
  active: "online",
  ended: "offline",
};

// One registered session as a table row; the dashboard (`compact`: path and
// start under the name, so that the row and its actions fit the card) and the
// sessions page (a column each) share it. The name gives way to the actions,
// which stay visible however narrow the card. Its actions report nothing back.
export function SessionRow({ session, compact = false }: { session: SessionSummary; compact?: boolean }) {
  const backend = useBackend();
  const controller = session.role === "controller";
  const badge = roleBadge(session);
  const path = pathLabel(session.path) ?? "–";
  const since = timeOfDay(session.started_at_ms);
  return (
    <tr data-session={session.id} data-state={sessionState(session)} className="border-t border-subtle first:border-t-0">
      <td className={compact ? "w-full max-w-0 py-3 pl-5 pr-2" : "w-full max-w-0 px-5 py-3"}>
        <span className="flex min-w-0 items-center gap-2 whitespace-nowrap">
          <StatusDot size="sm" status={dots[sessionState(session)]} />
          <span className="min-w-0 truncate text-sm text-primary" title={session.peer_name}>
            {session.peer_name}
          </span>
          {!compact && session.peer_id !== null && (
            <span className="kv-mono shrink-0 text-xs text-muted">{spacedId(session.peer_id)}</span>
          )}
          {session.peer_confirmed === false && <span className="shrink-0 text-xs text-muted">{UNCONFIRMED}</span>}
        </span>
        {compact && (
          <span className="kv-mono block truncate text-xs text-muted">
            {[session.peer_id !== null ? spacedId(session.peer_id) : null, path, since].filter(Boolean).join(" · ")}
          </span>
        )}
      </td>
      <td className={compact ? "whitespace-nowrap px-2 py-3" : "whitespace-nowrap px-3 py-3"}>
        <Badge tone={badge.tone}>{badge.text}</Badge>
      </td>
      {!compact && <td className="whitespace-nowrap px-3 py-3 text-secondary">{path}</td>}
      {!compact && <td className="kv-mono whitespace-nowrap px-3 py-3 text-secondary">{since}</td>}
      <td className={compact ? "py-3 pl-1 pr-4" : "px-5 py-3"}>
        <span className="flex flex-wrap justify-end gap-1">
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
