import type { ConnectionPath } from "../client/types";
import { cx } from "./cx";
import { pathLabel } from "./path-labels";
import { StatusDot, type Status } from "./StatusDot";

export type ConnectionState = "connecting" | "connected" | "reconnecting" | "disconnected" | "error";

const states: Record<ConnectionState, { dot: Status; label: string }> = {
  connecting: { dot: "connecting", label: "Verbinde" },
  connected: { dot: "online", label: "Verbunden" },
  reconnecting: { dot: "warning", label: "Verbindung wird wiederhergestellt" },
  disconnected: { dot: "offline", label: "Getrennt" },
  error: { dot: "error", label: "Fehler" },
};

export interface ConnectionStatusProps {
  state: ConnectionState;
  path?: ConnectionPath | null;
  rttMs?: number | null;
  fps?: number | null;
  mbps?: number | null;
  compact?: boolean;
  className?: string;
}

function Figure({ label, children }: { label: string; children: string }) {
  return (
    <span className="kv-mono text-secondary">
      <span className="sr-only">{label} </span>
      {children}
    </span>
  );
}

const given = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value);

export function ConnectionStatus({ state, path, rttMs, fps, mbps, compact, className }: ConnectionStatusProps) {
  const { dot, label } = states[state];
  const pathText = pathLabel(path);
  return (
    <div
      className={cx(
        "flex items-center",
        compact ? "gap-3 text-sm" : "flex-wrap gap-4",
        className,
      )}
    >
      <StatusDot status={dot} label={label} size={compact ? "sm" : "md"} />
      {pathText !== undefined &&
        (path === "relay" ? (
          <span className="text-warning" title="Verbindung läuft über einen Relay-Server (Ende-zu-Ende verschlüsselt)">
            {pathText}
          </span>
        ) : (
          <span className="text-accent">{pathText}</span>
        ))}
      {given(rttMs) && <Figure label="Latenz">{`${rttMs} ms`}</Figure>}
      {given(fps) && <Figure label="Bildrate">{`${fps} FPS`}</Figure>}
      {given(mbps) && <Figure label="Bitrate">{`${mbps.toFixed(1)} Mbit/s`}</Figure>}
    </div>
  );
}
