import type { Transition, Variants } from "motion/react";

export const motionTokens = {
  slowMs: 320,
  staggerMs: 40,
  pageOffsetPx: 8,
};

// The interface spring: the navigation marker, dialogs.
export const spring: Transition = { type: "spring", stiffness: 320, damping: 28, mass: 1 };

const pageEase = [0.16, 1, 0.3, 1] as const;

export const pageTransition: Variants = {
  initial: { opacity: 0, y: motionTokens.pageOffsetPx, filter: "blur(4px)" },
  animate: {
    opacity: 1,
    y: 0,
    filter: "blur(0px)",
    transition: { duration: motionTokens.slowMs / 1000, ease: pageEase },
  },
  exit: {
    opacity: 0,
    y: -4,
    filter: "blur(2px)",
    transition: { duration: motionTokens.slowMs / 1000, ease: pageEase },
  },
};

export const staggerContainer: Variants = {
  initial: {},
  animate: {
    transition: { staggerChildren: motionTokens.staggerMs / 1000, delayChildren: motionTokens.staggerMs / 1000 },
  },
};
