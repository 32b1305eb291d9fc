// Opening a session window's frame channel again after it failed: the shell
// lets a new connection take the place of a stranger's idle one, so a try
// that met a crowd gets through on one of the next. Waits grow, capped, so a
// window that keeps failing costs little; only the channel's own failures
// are tried again, not an answer that the session has no frames to give.

export const FRAME_CHANNEL_FAILED = "Frame-Kanal konnte nicht geöffnet werden";
export const FRAME_CHANNEL_CLOSED_EARLY = "Frame-Kanal wurde geschlossen, bevor er offen war";
export const FRAME_CHANNEL_RETRYING = "Frame-Kanal konnte nicht geöffnet werden – neuer Versuch folgt";

// A one-shot timer; tests drive it by hand.
export interface RetryTimer {
  start(ms: number, fire: () => void): () => void; // gives the cancel
}

export const pageTimer: RetryTimer = {
  start(ms, fire) {
    const handle = setTimeout(fire, ms);
    return () => clearTimeout(handle);
  },
};

export interface RetryWaits {
  firstMs: number; // after the first failure
  maxMs: number; // the longest wait between two tries
}

export function isChannelFailure(error: unknown): boolean {
  return error === FRAME_CHANNEL_FAILED || error === FRAME_CHANNEL_CLOSED_EARLY;
}

// The wait after the given number of failed tries (1 for the first).
export function retryWait(failures: number, waits: RetryWaits): number {
  const grown = waits.firstMs * 2 ** Math.min(Math.max(failures - 1, 0), 30);
  return Math.min(grown, waits.maxMs);
}

export type RetryOutcome = "opened" | "stopped";

export interface Retrying {
  // "opened" once a try succeeded, "stopped" after stop(); rejects with the
  // first failure that is not the channel's own.
  result: Promise<RetryOutcome>;
  stop(): void;
}

// Calls `open` until it succeeds, fails with another error than the
// channel's own, or stop() is called. `onRetry` hears each failure that is
// tried again, with the wait before the next try.
export function keepOpening(
  open: () => Promise<void>,
  options: { waits: RetryWaits; timer?: RetryTimer; onRetry?: (error: unknown, waitMs: number) => void },
): Retrying {
  const timer = options.timer ?? pageTimer;
  let stopped = false;
  let cancelWait: (() => void) | null = null;
  let settle: ((outcome: RetryOutcome) => void) | null = null;
  let fail: ((error: unknown) => void) | null = null;
  const result = new Promise<RetryOutcome>((resolve, reject) => {
    settle = resolve;
    fail = reject;
  });
  let failures = 0;

  const attempt = () => {
    cancelWait = null;
    if (stopped) return;
    open().then(
      () => settle!(stopped ? "stopped" : "opened"),
      (error: unknown) => {
        if (stopped) return settle!("stopped");
        if (!isChannelFailure(error)) return fail!(error);
        failures += 1;
        const wait = retryWait(failures, options.waits);
        options.onRetry?.(error, wait);
        if (!stopped) cancelWait = timer.start(wait, attempt);
      },
    );
  };
  attempt();

  return {
    result,
    stop() {
      if (stopped) return;
      stopped = true;
      cancelWait?.();
      cancelWait = null;
      settle!("stopped");
    },
  };
}
