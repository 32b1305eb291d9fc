import { StatusDot } from "../components";
import type { CoreState } from "./core-state";
import { rendezvousStanding, unreachableText } from "./rendezvous-standing";

export function coreStatusLine(state: CoreState) {
  switch (state.phase) {
    case "loading":
      return { dot: "connecting", text: "Core startet" } as const;
    case "unavailable":
      return { dot: "offline", text: "Core nicht verbunden (Browser-Vorschau)" } as const;
    case "error":
      return { dot: "error", text: `Core-Fehler: ${state.error.message}` } as const;
    case "ready":
      switch (rendezvousStanding(state.status)) {
        case "none":
          return { dot: "warning", text: "Bereit · nur lokales Netz (kein Rendezvous)" } as const;
        case "online":
          return { dot: "online", text: "Bereit · Rendezvous konfiguriert" } as const;
        case "connecting":
          return { dot: "connecting", text: "Verbinde mit dem Rendezvous-Server…" } as const;
        case "unreachable":
          return { dot: "error", text: `${unreachableText(state.status)} · neuer Versuch folgt` } as const;
        case "lost":
          return { dot: "warning", text: "Verbindung zum Rendezvous-Server verloren, verbinde neu…" } as const;
      }
  }
}

export function CoreStatusLabel({ state }: { state: CoreState }) {
  const { dot, text } = coreStatusLine(state);
  return <StatusDot size="sm" status={dot} label={text} data-testid="core-status" />;
}
