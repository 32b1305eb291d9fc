import { createContext, useContext, type ReactNode } from "react";

// Every time the pages wait for, in one place so tests can shrink it.
export interface Timings {
  lanPollMs: number; // how often the LAN page asks for devices
  copiedMs: number; // how long "Kopiert" stays on the copy button
  accessCountdownSeconds: number; // what the access dialog counts down from
  accessTickMs: number; // one step of that countdown
  accessArmMs: number; // how long after a request is shown its grant buttons ignore activation
  keyframeRequestMs: number; // least time between two keyframe requests of a session window's decoder
  decodeBehindMs: number; // how long a session window's decoder may hold more than six requests before deltas are dropped
  pointerMoveMs: number; // least time between two pointer moves sent to the controlled device
  frameRetryFirstMs: number; // wait before a session window tries its frame channel again
  frameRetryMaxMs: number; // the longest wait between two such tries (the waits double up to it)
}

export const defaultTimings: Timings = {
  lanPollMs: 3000,
  copiedMs: 1600,
  accessCountdownSeconds: 60,
  accessTickMs: 1000,
  accessArmMs: 500,
  keyframeRequestMs: 500,
  decodeBehindMs: 200,
  pointerMoveMs: 8,
  frameRetryFirstMs: 250,
  frameRetryMaxMs: 3000,
};

const TimingsContext = createContext<Timings>(defaultTimings);

export function TimingsProvider({ timings, children }: { timings: Partial<Timings>; children: ReactNode }) {
  return <TimingsContext.Provider value={{ ...defaultTimings, ...timings }}>{children}</TimingsContext.Provider>;
}

export function useTimings(): Timings {
  return useContext(TimingsContext);
}
