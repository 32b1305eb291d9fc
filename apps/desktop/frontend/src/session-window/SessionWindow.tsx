import { useCallback, useEffect, useRef, useState } from "react";
import { CallPanel, callActions } from "../call/CallPanel";
import type { CallEnvironment } from "../call/call-state";
import { useVideoCall } from "../call/use-video-call";
import { BRIDGE_MISSING } from "../client/bridge";
import { failureText } from "../client/errors";
import { FRAME_CHANNEL_RETRYING, keepOpening, type Retrying } from "../client/frame-retry";
import { useBackend } from "../client/context";
import type { ConnectionPath, SessionEvent, SessionInfo, Unsubscribe } from "../client/types";
import { Button, PRODUCT_NAME, type ConnectionState } from "../components";
import { claimedName } from "../format";
import { useTimings } from "../timings";
import { attachInputCapture } from "./input/input-capture";
import { throttle } from "./throttle";
import { Toolbar } from "./Toolbar";
import { fitRect, VideoPipeline, type PipelineHost } from "./video-pipeline";

type Stats = { rtt: number; fps: number | null; kbps: number };

// The toolbar comes back when the pointer moves this close to the top edge.
const REVEAL_EDGE_PX = 12;

// A name only the peer vouches for says so in the title too.
export const windowTitle = (peerName: string, confirmed?: boolean) =>
  `${claimedName(peerName, confirmed)} – ${PRODUCT_NAME}`;

// Input goes out only for a session granted remote control and not view-only.
export function inputAllowed(facts: SessionInfo | null): boolean {
  const permissions = facts?.permissions;
  return !!permissions && permissions.remote_control === true && permissions.view_only !== true;
}

function viewOnlyBadge(facts: SessionInfo | null): boolean {
  const permissions = facts?.permissions;
  return !!permissions && (!permissions.remote_control || permissions.view_only);
}

export function closedText(event: { reason: string; detail?: unknown }): string {
  return typeof event.detail === "string" && event.detail !== "" ? event.detail : `Verbindung beendet (${event.reason}).`;
}

// The controller's view of one remote screen: start-up in a fixed order
// (the session's events, its facts, decoder, frames), the picture on a
// canvas, the toolbar and the message bar.
export function SessionWindow({
  session,
  host,
  callEnvironment,
}: {
  session: number;
  host?: PipelineHost;
  callEnvironment?: CallEnvironment;
}) {
  const backend = useBackend();
  // The window's call lives as long as the window and hears every event of
  // its session from the start.
  const { state: callState, call } = useVideoCall(session, {
    events: (handler) => backend.onSessionEvent(session, handler),
    environment: callEnvironment,
  });
  const timings = useTimings();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const pipelineRef = useRef<VideoPipeline | null>(null);
  const [facts, setFacts] = useState<SessionInfo | null>(null);
  const [status, setStatus] = useState<ConnectionState>("connected");
  const [path, setPath] = useState<ConnectionPath | null>(null);
  const [stats, setStats] = useState<Stats | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const [toolbarShown, setToolbarShown] = useState(true);

  const requestKeyframe = useCallback(() => {
    backend.sessionCommand(session, { type: "request_keyframe" }).catch(() => {});
  }, [backend, session]);

  useEffect(() => {
    let mounted = true;
    let unlisten: Unsubscribe | null = null;
    let pipeline: VideoPipeline | null = null;
    let frameTries: Retrying | null = null;
    // The session is over: its end came as an event or with its facts.
    let over = false;

    const showEnd = (end: { reason: string; detail?: unknown }) => {
      over = true;
      frameTries?.stop(); // an ended session has no frames to give
      // Its decoder and pictures go at once; the window keeps only its end.
      pipeline?.destroy();
      pipelineRef.current = null;
      setStatus("disconnected");
      setStats(null);
      setMessage(closedText(end));
    };

    const onEvent = (event: SessionEvent) => {
      if (!mounted || typeof event !== "object" || event === null) return;
      switch (event.kind) {
        case "stats":
          if (over) return;
          setStats({
            rtt: event.rtt_ms,
            fps: typeof event.fps === "number" ? Math.round(event.fps) : null,
            kbps: event.kbps,
          });
          return;
        case "state":
          if (over) return; // the end is final
          if (event.state?.state === "active") {
            setStatus("connected");
            setPath(event.state.path ?? null);
          } else if (event.state?.state === "reconnecting") {
            setStatus("reconnecting");
          }
          return;
        case "closed":
          showEnd(event);
          return;
        default:
          return;
      }
    };

    (async () => {
      // A plain browser shows the window as a preview and calls nothing.
      if (!backend.available) {
        setMessage(BRIDGE_MISSING);
        return;
      }
      // The events are followed before anything is read: an end reported
      // from now on arrives here, and one reported before is in the facts
      // read next. A session may end in its first moments, before this
      // window is even shown.
      const stop = await backend.onSessionEvent(session, onEvent);
      if (!mounted) {
        stop();
        return;
      }
      unlisten = stop;
      try {
        const info = await backend.sessionInfo(session);
        if (!mounted) return;
        setFacts(info);
        setPath(info.summary?.path ?? null);
        const title = windowTitle(info.summary.peer_name, info.summary.peer_confirmed);
        document.title = title;
        backend.window.setTitle(title).catch(() => {});
        if (info.summary.state === "ended" && !over) showEnd(info.summary.end ?? { reason: "error" });
      } catch (error) {
        if (!mounted) return;
        setMessage((shown) => (over ? shown : failureText(error)));
        setStatus((shown) => (shown === "disconnected" ? shown : "error"));
      }
      if (over) return; // nothing more to show

      const canvas = canvasRef.current;
      if (canvas) {
        pipeline = new VideoPipeline(canvas, host, { behindMs: timings.decodeBehindMs });
        pipelineRef.current = pipeline;
        pipeline.onError = (text) => {
          if (mounted) setMessage(text);
        };
        pipeline.onNeedKeyframe = throttle(requestKeyframe, timings.keyframeRequestMs);
        const decoding = await pipeline.init();
        if (!mounted || over) return;
        if (decoding) {
          const target = pipeline;
          // A channel that could not be opened is tried again until it opens,
          // the session ends or the window closes.
          const tries = keepOpening(() => backend.sessionFrames(session, (frame) => target.push(frame)), {
            waits: { firstMs: timings.frameRetryFirstMs, maxMs: timings.frameRetryMaxMs },
            onRetry: () => {
              if (mounted && !over) setMessage(FRAME_CHANNEL_RETRYING);
            },
          });
          frameTries = tries;
          tries.result.then(
            (outcome) => {
              // The retry note goes once the channel is open; any other text stays.
              if (outcome === "opened" && mounted)
                setMessage((shown) => (shown === FRAME_CHANNEL_RETRYING ? null : shown));
            },
            (error: unknown) => {
              if (mounted && !over) setMessage(failureText(error));
            },
          );
        }
      }
    })();

    return () => {
      mounted = false;
      frameTries?.stop();
      unlisten?.();
      pipeline?.destroy();
      pipelineRef.current = null;
    };
    // Start-up runs once per session id.
  }, [session]);

  // Input capture starts with the window and again, with fresh state, once
  // the facts say what the session may do.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    return attachInputCapture(canvas, {
      allowed: () => inputAllowed(facts),
      imageRect: () =>
        pipelineRef.current?.imageRect() ?? fitRect(canvas.clientWidth, canvas.clientHeight, 0, 0),
      send: (event) => {
        backend.sessionInput(session, event).catch(() => {});
      },
      moveIntervalMs: timings.pointerMoveMs,
    });
  }, [backend, session, facts, timings.pointerMoveMs]);

  const toggleFullscreen = async () => {
    try {
      const on = !(await backend.window.isFullscreen());
      await backend.window.setFullscreen(on);
      setFullscreen(on);
      if (!on) setToolbarShown(true);
    } catch {
      // the window stays as it is
    }
  };

  const peerName = facts?.summary.peer_name ?? null;
  const ended = status === "disconnected" || status === "error";

  return (
    <div
      className="relative h-full w-full overflow-hidden bg-canvas"
      onPointerMove={(event) => {
        if (event.clientY < REVEAL_EDGE_PX) setToolbarShown(true);
      }}
    >
      <canvas
        ref={canvasRef}
        tabIndex={0}
        aria-label={`Bildschirm von ${peerName ?? "Gerät"}`}
        className="absolute inset-0 block h-full w-full cursor-none outline-none"
      />
      <Toolbar
        shown={toolbarShown}
        peerName={peerName}
        status={status}
        ended={ended}
        path={ended ? null : path}
        stats={ended ? null : stats}
        viewOnly={viewOnlyBadge(facts)}
        monitors={facts?.monitors ?? []}
        fullscreen={fullscreen}
        onPointerLeave={() => {
          if (fullscreen) setToolbarShown(false);
        }}
        onSelectMonitor={(index) => {
          backend.sessionCommand(session, { type: "select_monitor", index }).catch(() => {});
        }}
        onRefresh={requestKeyframe}
        onFullscreen={toggleFullscreen}
        onDisconnect={() => {
          backend.sessionDisconnect(session).catch(() => {});
        }}
        onStartCall={() => void call?.start()}
      />
      <CallPanel
        compact
        peerName={peerName ?? "Gerät"}
        call={callState}
        {...callActions(call)}
      />
      {message !== null && (
        <div
          role="status"
          className={`absolute inset-x-0 bottom-0 z-10 flex items-center justify-center gap-4 border-t border-subtle bg-surface1-95 px-4 py-2 text-sm ${
            ended ? "text-primary" : "text-secondary"
          }`}
        >
          <span>{message}</span>
          {ended && (
            <Button
              variant="secondary"
              size="sm"
              onClick={() => {
                backend.window.close().catch(() => {});
              }}
            >
              Fenster schließen
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
