import type { ConnectionPath } from "../client/types";

export const pathLabels: Record<ConnectionPath, string> = {
  lan: "LAN",
  direct: "Direkt",
  p2p: "P2P",
  relay: "Relay",
};

export function pathLabel(path: string | null | undefined): string | undefined {
  return path && Object.prototype.hasOwnProperty.call(pathLabels, path) ? pathLabels[path as ConnectionPath] : undefined;
}
