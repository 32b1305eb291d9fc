import { useEffect, useRef, useState } from "react";
import { useBackend, useSubscription } from "../client/context";
import type { CallSignal, CoreEvent, SessionEvent, Unsubscribe } from "../client/types";
import type { CallEnvironment } from "./call-state";
import { CallPanel, callActions } from "./CallPanel";
import { useVideoCall } from "./use-video-call";

// Events of the ringing session between the ring and the moment its host
// listens; more than this many in that instant are dropped.
const MAX_EARLY_EVENTS = 256;

// Hands the events of one session to one listener, keeping those that
// arrive before it listens.
export class SessionEventRelay {
  private early: SessionEvent[] = [];
  private listener: ((event: SessionEvent) => void) | null = null;

  push(event: SessionEvent) {
    if (this.listener) this.listener(event);
    else if (this.early.length < MAX_EARLY_EVENTS) this.early.push(event);
  }

  listen = (listener: (event: SessionEvent) => void): Promise<Unsubscribe> => {
    this.listener = listener;
    const early = this.early;
    this.early = [];
    for (const event of early) listener(event);
    return Promise.resolve(() => {
      if (this.listener === listener) this.listener = null;
    });
  };
}

interface Ringing {
  session: number;
  peer: string;
  signal: CallSignal;
  relay: SessionEventRelay;
}

function isRing(event: CoreEvent): boolean {
  return (
    event.type === "session" &&
    event.role === "controlled" &&
    event.event?.kind === "call_signal" &&
    (event.event.signal as { type?: unknown } | undefined)?.type === "ring"
  );
}

// Rings on controlled sessions open one call host at a time. The host's
// session events come from the same "core://event" subscription that saw the
// ring, so a hangup that follows the ring at once still reaches the call.
export function IncomingCallWatcher({ environment }: { environment?: (session: number) => CallEnvironment } = {}) {
  const backend = useBackend();
  const [ringing, setRinging] = useState<Ringing | null>(null);
  const open = useRef<Ringing | null>(null);

  useSubscription(
    () =>
      backend.onEvent((event) => {
        if (typeof event !== "object" || event === null || event.type !== "session") return;
        const host = open.current;
        if (host) {
          if (event.id === host.session && event.event) host.relay.push(event.event);
          return;
        }
        if (!isRing(event)) return;
        const next: Ringing = {
          session: event.id,
          peer: String(event.peer_name ?? ""),
          signal: (event.event as { signal: CallSignal }).signal,
          relay: new SessionEventRelay(),
        };
        open.current = next;
        setRinging(next);
      }),
    [backend],
  );

  if (!ringing) return null;
  return (
    <IncomingCallHost
      key={`${ringing.session}`}
      session={ringing.session}
      peer={ringing.peer}
      signal={ringing.signal}
      events={ringing.relay.listen}
      environment={environment?.(ringing.session)}
      onDone={() => {
        open.current = null;
        setRinging(null);
      }}
    />
  );
}

export interface IncomingCallHostProps {
  session: number;
  peer: string;
  signal: CallSignal;
  onDone: () => void;
  events?: (handler: (event: SessionEvent) => void) => Promise<Unsubscribe>;
  environment?: CallEnvironment;
}

export function IncomingCallHost({ session, peer, signal, onDone, events, environment }: IncomingCallHostProps) {
  const backend = useBackend();
  const { state, call } = useVideoCall(session, {
    firstSignal: signal,
    events: events ?? ((handler) => backend.onSessionEvent(session, handler)),
    environment,
  });
  const rang = useRef(false);

  // Back in "idle" after having rung: the call is over and the host goes.
  useEffect(() => {
    if (state.phase !== "idle") rang.current = true;
    else if (rang.current) onDone();
  }, [state.phase, onDone]);

  return (
    <CallPanel
      peerName={peer}
      call={state}
      {...callActions(call)}
    />
  );
}
