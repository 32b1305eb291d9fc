import type { ConnectionPath } from "../client/types";
import { StatusDot } from "./StatusDot";

export interface SecuritySummaryProps {
  encrypted: boolean;
  authenticated: boolean;
  path?: ConnectionPath | null;
}

function pathLine(path: ConnectionPath) {
  if (path === "relay") return <StatusDot size="sm" status="warning" label="Relay aktiv (Umweg über Server)" />;
  if (path === "lan") return <StatusDot size="sm" status="online" label="Direkt im lokalen Netz" />;
  return <StatusDot size="sm" status="online" label="Direkte Verbindung" />;
}

export function SecuritySummary({ encrypted, authenticated, path }: SecuritySummaryProps) {
  return (
    <div className="flex flex-col gap-2">
      <h3 className="kv-display text-sm uppercase tracking-[0.12em] text-secondary">
        {encrypted && authenticated ? "Sichere Verbindung" : "Verbindungshinweis"}
      </h3>
      <div className="flex flex-col gap-2">
        {encrypted ? (
          <StatusDot size="sm" status="online" label="Ende-zu-Ende verschlüsselt" />
        ) : (
          <StatusDot size="sm" status="error" label="Nicht verschlüsselt" />
        )}
        {authenticated ? (
          <StatusDot size="sm" status="online" label="Gegenstelle authentifiziert" />
        ) : (
          <StatusDot size="sm" status="error" label="Gegenstelle nicht geprüft" />
        )}
        {path && pathLine(path)}
      </div>
    </div>
  );
}
