import type { AccessRequest } from "../../client/types";

// Requests in order of arrival; the first is the one shown. Nothing is
// de-duplicated: an id that arrives twice is queued twice, and answering or
// settling an id removes every entry that carries it.
export type AccessQueue = readonly AccessRequest[];

export function arrive(queue: AccessQueue, request: AccessRequest): AccessQueue {
  return [...queue, request];
}

export function withdraw(queue: AccessQueue, requestId: number): AccessQueue {
  const rest = queue.filter((request) => request.request_id !== requestId);
  return rest.length === queue.length ? queue : rest;
}

export function connectionText(path: string): string {
  return path === "relay" ? "über Relay (Ende-zu-Ende verschlüsselt)" : "direkt, Ende-zu-Ende verschlüsselt";
}
