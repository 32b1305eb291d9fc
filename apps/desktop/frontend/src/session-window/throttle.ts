// Leading edge: a call goes through when at least `intervalMs` have passed on
// the page's monotonic clock since the last call that went through; the
// others are dropped, not deferred.
export function throttle(fn: () => void, intervalMs: number, now: () => number = () => performance.now()) {
  let last = Number.NEGATIVE_INFINITY;
  return () => {
    const t = now();
    if (t - last < intervalMs) return;
    last = t;
    fn();
  };
}
