import { MotionConfig, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";

// Under the reduced-motion preference every animation of the page completes
// at once: opacity and blur included, not only movement.
export function MotionRoot({ children }: { children: ReactNode }) {
  const reduced = useReducedMotion();
  return (
    <MotionConfig reducedMotion="user" skipAnimations={reduced === true}>
      {children}
    </MotionConfig>
  );
}
