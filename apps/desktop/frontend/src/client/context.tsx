import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { backend as defaultBackend } from "./index";
import type { Backend } from "./backend";
import type { Unsubscribe } from "./types";

const BackendContext = createContext<Backend>(defaultBackend);

export function BackendProvider({ backend, children }: { backend: Backend; children: ReactNode }) {
  return <BackendContext.Provider value={backend}>{children}</BackendContext.Provider>;
}

export function useBackend(): Backend {
  return useContext(BackendContext);
}

// Holds an event subscription for the component's life. One that completes
// after the component went is ended at once.
export function useSubscription(subscribe: () => Promise<Unsubscribe>, deps: unknown[]) {
  const latest = useRef(subscribe);
  latest.current = subscribe;
  useEffect(() => {
    let ended = false;
    let end: Unsubscribe | null = null;
    latest.current().then(
      (unsubscribe) => {
        if (ended) unsubscribe();
        else end = unsubscribe;
      },
      () => {},
    );
    return () => {
      ended = true;
      end?.();
    };
  }, deps);
}
