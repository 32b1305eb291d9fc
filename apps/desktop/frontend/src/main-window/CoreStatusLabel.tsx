import { StatusDot } from "../components";
import type { CoreState } from "./core-state";

export function coreStatusLine(state: CoreState) {
  switch (state.phase) {
    case "loading":
      return { dot: "connecting", text: "Core startet" } as const;
    case "unavailable":
      return { dot: "offline", text: "Core nicht verbunden (Browser-Vorschau)" } as const;
    case "error":
      return { dot: "error", text: `Core-Fehler: ${state.error.message}` } as const;
    case "ready":
      return state.status.rendezvous !== null
        ? ({ dot: "online", text: "Bereit · Rendezvous konfiguriert" } as const)
        : ({ dot: "warning", text: "Bereit · nur lokales Netz (kein Rendezvous)" } as const);
  }
}

export function CoreStatusLabel({ state }: { state: CoreState }) {
  const { dot, text } = coreStatusLine(state);
  return <StatusDot size="sm" status={dot} label={text} data-testid="core-status" />;
}
