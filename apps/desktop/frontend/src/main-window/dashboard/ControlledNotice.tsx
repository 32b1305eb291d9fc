import { PlugIcon } from "@phosphor-icons/react";
import { useBackend } from "../../client/context";
import type { SessionSummary } from "../../client/types";
import { Button, StatusDot } from "../../components";
import { claimedName, spacedId } from "../../format";
import { sessionState } from "../sessions/SessionRow";

// While someone controls this device the dashboard says so first, with who
// it is and the way to end it, whatever page the owner came from.
export function ControlledNotice({ sessions }: { sessions: SessionSummary[] }) {
  const backend = useBackend();
  const controlling = sessions.filter((s) => s.role === "controlled" && sessionState(s) === "active");
  if (controlling.length === 0) return null;
  return (
    <section
      role="status"
      aria-label="Dieses Gerät wird gesteuert"
      data-testid="controlled-notice"
      className="flex flex-col gap-3 rounded-lg border border-subtle bg-warning-15 px-5 py-4"
    >
      <StatusDot status="warning" label="Dieses Gerät wird gerade gesteuert" className="font-medium" />
      <ul className="m-0 flex list-none flex-col gap-2 p-0">
        {controlling.map((session) => (
          <li key={session.id} className="flex flex-wrap items-center justify-between gap-3">
            <span className="min-w-0 text-sm text-secondary">
              {"von "}
              <span className="text-primary">{claimedName(session.peer_name, session.peer_confirmed)}</span>
              {session.peer_id !== null && <span className="kv-mono ml-2 text-xs">{spacedId(session.peer_id)}</span>}
            </span>
            <Button
              variant="danger"
              size="sm"
              leading={<PlugIcon />}
              onClick={() => void backend.sessionDisconnect(session.id).catch(() => {})}
            >
              Trennen
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}
