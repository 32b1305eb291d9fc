import { motion } from "motion/react";
import type { ReactNode } from "react";
import { pageTransition } from "./presets";

// One section of a page that enters with the page's stagger.
export function Enter({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <motion.div variants={pageTransition} className={className}>
      {children}
    </motion.div>
  );
}
