import type { CoreStatus } from "../client/types";

// How this device stands with its rendezvous server, as the core last found
// it: the status bar, the device card and the server card all follow it, so
// that a server that is down is never shown as one the device is signed on
// at. "none": no server is configured.
export type Standing = "none" | "connecting" | "online" | "unreachable" | "lost";

export const UNREACHABLE = "Rendezvous-Server nicht erreichbar";

export function rendezvousStanding(status: CoreStatus): Standing {
  if (status.rendezvous === null) return "none";
  switch (status.rendezvous_state) {
    case "connecting":
    case "online":
    case "unreachable":
    case "lost":
      return status.rendezvous_state;
    default:
      // A shell that says no more: the public address is the sign of an
      // announcement the server accepted.
      return status.rendezvous_online !== null ? "online" : "connecting";
  }
}

// What went wrong, in a line: the server's own refusal names itself, a
// server that gave no answer is named as such.
export function unreachableText(status: CoreStatus): string {
  const detail = status.rendezvous_detail;
  if (!detail || detail === UNREACHABLE) return UNREACHABLE;
  return `Keine Anmeldung am Rendezvous: ${detail}`;
}
