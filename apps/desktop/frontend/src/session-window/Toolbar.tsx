import { ArrowsClockwiseIcon, ArrowsInIcon, ArrowsOutIcon, MonitorIcon, PlugsIcon, VideoCameraIcon } from "@phosphor-icons/react";
import { motion } from "motion/react";
import type { ReactNode } from "react";
import type { ConnectionPath, MonitorInfo } from "../client/types";
import { Badge, Button, ConnectionStatus, LogoMark, type ConnectionState } from "../components";
import { spring } from "../motion/presets";

export function ToolbarButton({
  label,
  onClick,
  disabled,
  children,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      disabled={disabled}
      className="kv-press inline-flex h-8 w-8 items-center justify-center rounded-pill text-[18px] text-secondary transition-colors hover:bg-surface3 hover:text-primary disabled:pointer-events-none disabled:opacity-40"
    >
      {children}
    </button>
  );
}

// The monitor the list starts on: the first one marked primary, else index 0.
export function initialMonitor(monitors: MonitorInfo[]): number {
  return monitors.find((monitor) => monitor.primary)?.index ?? 0;
}

function MonitorChoice({
  monitors,
  onSelect,
  disabled,
}: {
  monitors: MonitorInfo[];
  onSelect: (index: number) => void;
  disabled: boolean;
}) {
  return (
    <label className="flex items-center gap-1.5 text-secondary">
      <MonitorIcon aria-hidden="true" className="text-[16px]" />
      <select
        aria-label="Monitor"
        defaultValue={initialMonitor(monitors)}
        disabled={disabled}
        onChange={(event) => onSelect(Number(event.target.value))}
        className="h-8 rounded-md border border-subtle bg-surface2 px-2 text-sm text-primary"
      >
        {monitors.map((monitor) => (
          <option key={monitor.index} value={monitor.index}>
            {`${monitor.name} (${monitor.width}×${monitor.height})`}
          </option>
        ))}
      </select>
    </label>
  );
}

const Divider = () => <span aria-hidden="true" className="h-5 w-px bg-subtle" />;

export interface ToolbarProps {
  shown: boolean;
  peerName: string | null;
  status: ConnectionState;
  // The session is over: nothing here can act on it any more.
  ended: boolean;
  path: ConnectionPath | null;
  stats: { rtt: number; fps: number | null; kbps: number } | null;
  viewOnly: boolean;
  monitors: MonitorInfo[];
  fullscreen: boolean;
  onPointerLeave: () => void;
  onSelectMonitor: (index: number) => void;
  onRefresh: () => void;
  onFullscreen: () => void;
  onDisconnect: () => void;
  onStartCall: () => void;
}

export function Toolbar(props: ToolbarProps) {
  const { stats } = props;
  return (
    <div className="pointer-events-none absolute inset-x-0 top-2 z-10 flex justify-center">
    <motion.div
      role="toolbar"
      aria-label="Sitzung"
      initial={false}
      animate={props.shown ? { y: 0, opacity: 1 } : { y: -56, opacity: 0.4 }}
      transition={spring}
      onPointerLeave={props.onPointerLeave}
      className="pointer-events-auto flex items-center gap-3 rounded-pill border border-subtle bg-surface1-90 py-1 pl-4 pr-1 shadow-level2 backdrop-blur-md"
    >
      <LogoMark size={14} />
      <span className="max-w-[16rem] truncate text-sm font-medium text-primary">{props.peerName ?? "…"}</span>
      <Divider />
      <ConnectionStatus
        compact
        state={props.status}
        path={props.path}
        rttMs={stats?.rtt}
        fps={stats?.fps}
        mbps={stats ? stats.kbps / 1000 : undefined}
      />
      {props.viewOnly && <Badge tone="warning">Nur ansehen</Badge>}
      <Divider />
      {props.monitors.length > 1 && (
        <MonitorChoice monitors={props.monitors} onSelect={props.onSelectMonitor} disabled={props.ended} />
      )}
      <ToolbarButton label="Bild auffrischen" onClick={props.onRefresh} disabled={props.ended}>
        <ArrowsClockwiseIcon />
      </ToolbarButton>
      <ToolbarButton label="Videoanruf starten" onClick={props.onStartCall} disabled={props.ended}>
        <VideoCameraIcon />
      </ToolbarButton>
      {props.fullscreen ? (
        <ToolbarButton label="Vollbild beenden" onClick={props.onFullscreen}>
          <ArrowsInIcon />
        </ToolbarButton>
      ) : (
        <ToolbarButton label="Vollbild" onClick={props.onFullscreen}>
          <ArrowsOutIcon />
        </ToolbarButton>
      )}
      <Button variant="danger" size="sm" leading={<PlugsIcon />} onClick={props.onDisconnect} disabled={props.ended}>
        Trennen
      </Button>
    </motion.div>
    </div>
  );
}
