import {
  MicrophoneIcon,
  MicrophoneSlashIcon,
  PhoneDisconnectIcon,
  PhoneIcon,
  VideoCameraIcon,
  VideoCameraSlashIcon,
} from "@phosphor-icons/react";
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { Button } from "../components";
import { cx } from "../components/cx";
import type { CallPhase, CallState } from "./call-state";
import type { VideoCall } from "./video-call";

const phaseTexts: Record<Exclude<CallPhase, "idle">, string> = {
  calling: "Ruft an…",
  ringing: "Eingehender Videoanruf",
  connecting: "Verbinde…",
  active: "Verbunden",
  ended: "Anruf beendet",
};

const panelSpring = { type: "spring", stiffness: 300, damping: 30 } as const;

export interface CallPanelProps {
  peerName: string;
  call: CallState;
  onAccept: () => void;
  onDecline: () => void;
  onHangup: () => void;
  onToggleMute: () => void;
  onToggleCamera: () => void;
  onDismiss: () => void;
  compact?: boolean;
}

// The panel's buttons wired to a call's operations.
export function callActions(call: VideoCall | null) {
  return {
    onAccept: () => void call?.accept(),
    onDecline: () => void call?.decline(),
    onHangup: () => void call?.hangup(),
    onToggleMute: () => call?.toggleMute(),
    onToggleCamera: () => call?.toggleCamera(),
    onDismiss: () => call?.reset(),
  };
}

function StreamVideo({ stream, muted, className, style, label }: { stream: MediaStream; muted: boolean; className: string; style?: CSSProperties; label: string }) {
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const element = video.current;
    if (!element) return;
    element.srcObject = stream;
    // Playback may be refused without a user gesture; the picture then
    // starts with the next one.
    element.play?.()?.catch?.(() => {});
  }, [stream]);
  return <video ref={video} autoPlay playsInline muted={muted} aria-label={label} className={className} style={style} />;
}

function Switch({ off, onLabel, offLabel, onIcon, offIcon, onClick }: { off: boolean; onLabel: string; offLabel: string; onIcon: ReactNode; offIcon: ReactNode; onClick: () => void }) {
  // The label says what a click does.
  const label = off ? onLabel : offLabel;
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-pressed={off}
      onClick={onClick}
      className={cx(
        "kv-press inline-flex h-9 w-9 items-center justify-center rounded-full border text-[18px] transition-colors duration-[var(--kv-duration-fast)]",
        off ? "border-warning-40 bg-warning-15 text-warning" : "border-subtle bg-surface2 text-primary hover:bg-surface3",
      )}
    >
      {off ? offIcon : onIcon}
    </button>
  );
}

export function CallPanel(props: CallPanelProps) {
  const { call, peerName, compact } = props;
  const shown = call.phase !== "idle";
  const phase = call.phase === "idle" ? "ended" : call.phase;
  const remoteShown = phase === "active" && call.remote !== null;
  return (
    <AnimatePresence>
      {shown && (
        <motion.div
          key="call-panel"
          role="dialog"
          aria-label={`Anruf mit ${peerName}`}
          data-phase={call.phase}
          drag
          dragMomentum={false}
          initial={{ opacity: 0, y: 24, scale: 0.98 }}
          animate={{ opacity: 1, y: 0, scale: 1 }}
          exit={{ opacity: 0, y: 24, scale: 0.98 }}
          transition={panelSpring}
          className={cx(
            "fixed z-40 overflow-hidden rounded-lg border border-subtle bg-surface1 shadow-level3",
            compact ? "bottom-4 right-4 w-[380px]" : "bottom-6 right-6 w-[520px]",
          )}
        >
          <div className="relative aspect-video w-full overflow-hidden bg-canvas">
            {remoteShown ? (
              <StreamVideo stream={call.remote!} muted={false} label="Video der Gegenseite" className="h-full w-full object-cover" />
            ) : (
              <div className="flex h-full flex-col items-center justify-center gap-2">
                <span
                  aria-hidden="true"
                  className={cx(
                    "inline-flex h-14 w-14 items-center justify-center rounded-full bg-accent text-[28px] text-on-accent",
                    (phase === "ringing" || phase === "calling") && "kv-pulse",
                  )}
                >
                  <PhoneIcon />
                </span>
                <p className="text-base font-medium text-primary">{peerName}</p>
                <p className="text-sm text-secondary">{phaseTexts[phase]}</p>
              </div>
            )}
            {call.local !== null && (
              <div className="absolute bottom-2 right-2 aspect-video w-[28%] overflow-hidden rounded-md border border-subtle shadow-level2">
                {call.cameraOff ? (
                  <div data-testid="camera-off" className="flex h-full w-full items-center justify-center bg-surface2 text-[20px] text-muted">
                    <VideoCameraSlashIcon aria-label="Kamera aus" />
                  </div>
                ) : (
                  <StreamVideo
                    stream={call.local}
                    muted
                    label="Eigenes Video"
                    className="h-full w-full object-cover"
                    style={{ transform: "scaleX(-1)" }}
                  />
                )}
              </div>
            )}
            {call.error !== null && (
              <p role="alert" className="absolute inset-x-0 top-0 bg-surface1-90 px-3 py-1.5 text-center text-sm text-warning">
                {call.error}
              </p>
            )}
          </div>
          <div className="flex items-center justify-center gap-2 p-3">
            {phase === "ringing" && (
              <>
                <Button variant="ghost" size="sm" leading={<PhoneDisconnectIcon />} onClick={props.onDecline}>
                  Ablehnen
                </Button>
                <Button size="sm" leading={<PhoneIcon />} onClick={props.onAccept}>
                  Annehmen
                </Button>
              </>
            )}
            {(phase === "calling" || phase === "connecting" || phase === "active") && (
              <>
                <Switch
                  off={call.muted}
                  onLabel="Mikrofon ein"
                  offLabel="Mikrofon aus"
                  onIcon={<MicrophoneIcon />}
                  offIcon={<MicrophoneSlashIcon />}
                  onClick={props.onToggleMute}
                />
                <Switch
                  off={call.cameraOff}
                  onLabel="Kamera ein"
                  offLabel="Kamera aus"
                  onIcon={<VideoCameraIcon />}
                  offIcon={<VideoCameraSlashIcon />}
                  onClick={props.onToggleCamera}
                />
                <Button variant="danger" size="sm" leading={<PhoneDisconnectIcon />} onClick={props.onHangup}>
                  Auflegen
                </Button>
              </>
            )}
            {phase === "ended" && (
              <Button variant="secondary" size="sm" onClick={props.onDismiss}>
                Schließen
              </Button>
            )}
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
