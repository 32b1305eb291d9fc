import { useCallback, useEffect, useRef, useState } from "react";
import type { Backend } from "../client/backend";
import { toUiError } from "../client/errors";
import type { CoreStatus, SessionSummary, UiError } from "../client/types";

export type CoreState =
  | { phase: "loading" }
  | { phase: "unavailable" }
  | { phase: "error"; error: UiError }
  | { phase: "ready"; status: CoreStatus };

export interface CoreStateHolder {
  state: CoreState;
  refresh: () => Promise<void>;
  sessions: SessionSummary[];
}

// The main window's view of the core: read once at start and again on every
// core event, one call pair per event. Refreshes may finish out of order; a
// result is shown only if no refresh started after it has been shown already,
// so a slow old answer never replaces a newer one.
export function useCoreStateHolder(backend: Backend): CoreStateHolder {
  const [state, setState] = useState<CoreState>({ phase: "loading" });
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const issued = useRef(0);
  const shown = useRef(0);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    if (!backend.available) {
      setState({ phase: "unavailable" });
      return;
    }
    const ticket = ++issued.current;
    const [status, list] = await Promise.allSettled([backend.status(), backend.sessionsList()]);
    if (!mounted.current || ticket < shown.current) return;
    shown.current = ticket;
    if (status.status === "fulfilled" && list.status === "fulfilled") {
      setState({ phase: "ready", status: status.value });
      setSessions(list.value);
    } else {
      const failure = status.status === "rejected" ? status.reason : (list as PromiseRejectedResult).reason;
      setState({ phase: "error", error: toUiError(failure) });
    }
  }, [backend]);

  useEffect(() => {
    mounted.current = true;
    let ended = false;
    let end: (() => void) | null = null;
    backend
      .onEvent(() => {
        void refresh();
      })
      .then(
        (unsubscribe) => {
          if (ended) unsubscribe();
          else end = unsubscribe;
        },
        () => {
          // Without events the state is still read once, so the window
          // never stays at its loading state; a page's refresh reads again.
        },
      )
      .then(() => {
        // The subscription stands before the first read, so no change
        // between the two goes unnoticed.
        if (!ended) void refresh();
      });
    return () => {
      ended = true;
      mounted.current = false;
      end?.();
    };
  }, [backend, refresh]);

  return { state, refresh, sessions };
}
