import { describe, expect, it } from "vitest";
import {
  FRAME_CHANNEL_CLOSED_EARLY,
  FRAME_CHANNEL_FAILED,
  keepOpening,
  retryWait,
  type RetryOutcome,
  type RetryTimer,
} from "../frame-retry";

// A timer moved by hand: nothing fires until the test advances the clock.
function handTimer() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; fire: () => void }>();
  const timer: RetryTimer = {
    start(ms, fire) {
      const id = next++;
      pending.set(id, { at: now + ms, fire });
      return () => pending.delete(id);
    },
  };
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    timer,
    waiting: () => [...pending.values()].map((p) => p.at - now),
    async advance(ms: number) {
      now += ms;
      for (const [id, p] of [...pending]) {
        if (p.at > now) continue;
        pending.delete(id);
        p.fire();
      }
      await flush();
    },
    flush,
  };
}

// Each try answers from the script in turn: an error rejects, undefined opens.
function scripted(answers: unknown[]) {
  let tries = 0;
  const open = () => {
    const answer = answers[Math.min(tries, answers.length - 1)];
    tries += 1;
    return answer === undefined ? Promise.resolve() : Promise.reject(answer);
  };
  return { open, tries: () => tries };
}

const waits = { firstMs: 250, maxMs: 3000 };

describe("frame channel retries", () => {
  it("wait longer after each failure, never more than the cap", () => {
    expect([1, 2, 3, 4, 5, 6, 40, 2000].map((n) => retryWait(n, waits))).toEqual([
      250, 500, 1000, 2000, 3000, 3000, 3000, 3000,
    ]);
  });

  it("try again after the growing waits until the channel opens", async () => {
    const clock = handTimer();
    const script = scripted([FRAME_CHANNEL_FAILED, FRAME_CHANNEL_CLOSED_EARLY, FRAME_CHANNEL_FAILED, undefined]);
    const heard: number[] = [];
    let outcome: RetryOutcome | null = null;
    const tries = keepOpening(script.open, { waits, timer: clock.timer, onRetry: (_e, wait) => heard.push(wait) });
    void tries.result.then((o) => (outcome = o));
    await clock.flush();
    expect(script.tries()).toBe(1);
    expect(clock.waiting()).toEqual([250]);
    await clock.advance(249);
    expect(script.tries()).toBe(1); // not a moment early
    await clock.advance(1);
    expect(script.tries()).toBe(2);
    await clock.advance(500);
    expect(script.tries()).toBe(3);
    expect(outcome).toBeNull();
    await clock.advance(1000);
    expect(script.tries()).toBe(4);
    expect(outcome).toBe("opened");
    expect(heard).toEqual([250, 500, 1000]);
    expect(clock.waiting()).toEqual([]);
  });

  it("stop for good with the window, also while a wait runs", async () => {
    const clock = handTimer();
    const script = scripted([FRAME_CHANNEL_FAILED]);
    const tries = keepOpening(script.open, { waits, timer: clock.timer });
    await clock.flush();
    await clock.advance(250);
    expect(script.tries()).toBe(2);
    tries.stop();
    expect(clock.waiting()).toEqual([]);
    await clock.advance(60_000);
    expect(script.tries()).toBe(2);
    await expect(tries.result).resolves.toBe("stopped");
  });

  it("a try still running when the window goes ends as stopped and starts no other", async () => {
    const clock = handTimer();
    let failLate: (error: unknown) => void = () => {};
    let tries = 0;
    const open = () => {
      tries += 1;
      return new Promise<void>((_resolve, reject) => (failLate = reject));
    };
    const retrying = keepOpening(open, { waits, timer: clock.timer });
    retrying.stop();
    failLate(FRAME_CHANNEL_FAILED);
    await clock.flush();
    expect(clock.waiting()).toEqual([]);
    expect(tries).toBe(1);
    await expect(retrying.result).resolves.toBe("stopped");
  });

  it("do not try again when the session has no frames to give or the shell refused", async () => {
    for (const error of [
      { code: "no_session", message: "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)" },
      "kein Frame-Kanal in diesem Test",
      new Error("boom"),
    ]) {
      const clock = handTimer();
      const script = scripted([error]);
      const tries = keepOpening(script.open, { waits, timer: clock.timer });
      await expect(tries.result).rejects.toBe(error);
      await clock.advance(10_000);
      expect(script.tries()).toBe(1);
    }
  });
});
