// Shapes of what the backend commands and events carry, as the page reads them.

export interface UiError {
  code: string;
  message: string;
}

export type ConnectionPath = "lan" | "direct" | "p2p" | "relay";

export interface CoreStatus {
  device_id: string | null;
  fingerprint: string;
  core_version: string;
  protocol_version: string;
  local_addr: string;
  rendezvous: string | null;
  rendezvous_online: string | null;
  // How the device stands with the configured server: null without one;
  // absent (an older shell) counts as following rendezvous_online.
  rendezvous_state?: "connecting" | "online" | "unreachable" | "lost" | null;
  // Why it is not online, when it is not.
  rendezvous_detail?: string | null;
  key_store: string;
  has_access_password: boolean;
  device_name: string;
}

export interface Settings {
  device_name: string | null;
  rendezvous_addr: string | null;
  rendezvous_key_hex: string | null;
  start_minimized: boolean;
  stun_server: string | null;
  api_url: string | null;
}

export interface SessionSummary {
  id: number;
  role: "controller" | "controlled";
  peer_name: string;
  peer_id: number | null;
  // False when peer_name and peer_id are only what the peer claims about
  // itself (a LAN announcement); absent counts as confirmed.
  peer_confirmed?: boolean;
  path: ConnectionPath | null;
  started_at_ms: number;
  // "opening" while an incoming session waits for the password proof or the
  // owner's approval; "ended" for a controller session that has ended but is
  // still listed (with `end`). Absent counts as active.
  state?: "opening" | "active" | "ended";
  end?: { reason: string; detail: string } | null;
}

export interface LanDevice {
  id: number | null;
  name: string;
  os: number;
  fingerprint: string;
  addr: string;
}

export interface InstallStatus {
  supported: boolean;
  installed: boolean;
  portable: boolean;
  autostart: boolean;
  install_dir: string;
}

export interface AccessPermissions {
  remote_control: boolean;
  clipboard: boolean;
  file_transfer: boolean;
  audio: boolean;
}

export interface AccessRequest {
  request_id: number;
  peer_name: string;
  peer_id: number | null;
  // False when the name and the ID are only the peer's own claim: no key on
  // record for that ID matches the connection's. Absent counts as confirmed.
  peer_confirmed?: boolean;
  fingerprint: string;
  path: string;
}

export type SessionState =
  | { state: "idle" | "resolving" | "punching" | "relaying" | "authenticating" | "reconnecting" }
  | { state: "active"; path: ConnectionPath }
  | { state: "closed"; reason: string };

export type CallSignal =
  | { type: "ring" }
  | { type: "offer"; sdp: string }
  | { type: "answer"; sdp: string }
  | { type: "ice"; candidate: string; sdp_mid: string; sdp_mline_index: number }
  | { type: "hangup" };

export type SessionEvent =
  | { kind: "state"; state: SessionState }
  | { kind: "waiting_approval" }
  | { kind: "stats"; rtt_ms: number; fps: number | null; kbps: number; loss_percent: number | null; encoder: string }
  | { kind: "closed"; reason: string; detail: string }
  | { kind: "call_signal"; signal: CallSignal };

export type CoreEvent =
  | { type: "started"; device_id: number | null; fingerprint: string }
  | { type: "registered"; device_id: number }
  | { type: "rendezvous"; online: boolean; reflexive_addr: string | null; detail: string | null }
  | { type: "error"; error: UiError }
  | {
      type: "session";
      id: number;
      role: "controller" | "controlled";
      peer_name: string;
      peer_id: number | null;
      event: SessionEvent;
    };

export type InputArg =
  | { type: "mouse_move"; x: number; y: number }
  | { type: "mouse_button"; button: number; pressed: boolean; x: number; y: number }
  | { type: "wheel"; dx: number; dy: number }
  | { type: "key"; hid: number; pressed: boolean };

export type SessionCommandArg =
  | { type: "select_monitor"; index: number }
  | { type: "request_keyframe" }
  | { type: "set_quality"; paused: boolean; max_kbps: number | null; max_fps: number | null }
  | { type: "call"; signal: CallSignal };

export interface MonitorInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}

export interface SessionPermissions {
  remote_control: boolean;
  view_only: boolean;
  clipboard: boolean;
  file_transfer: boolean;
  audio: boolean;
  restart: boolean;
  shutdown: boolean;
}

export interface SessionInfo {
  summary: SessionSummary;
  monitors: MonitorInfo[];
  permissions: SessionPermissions | null;
}

export interface IceServer {
  urls: string | string[];
  username?: string | null;
  credential?: string | null;
}

export interface Frame {
  keyframe: boolean;
  sequence: number;
  width: number;
  height: number;
  cursor: { x: number; y: number } | null;
  data: Uint8Array;
}

export type Unsubscribe = () => void;
