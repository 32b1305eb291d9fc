import { motion } from "motion/react";
import type { ReactNode } from "react";
import { cx } from "../components";
import { spring } from "../motion/presets";

export interface NavItemProps {
  active: boolean;
  onClick: () => void;
  icon: ReactNode;
  label: string;
}

// The marker bar is one shared layout element: when the page changes it
// glides from the old entry to the new one.
export function NavItem({ active, onClick, icon, label }: NavItemProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      title={label}
      aria-current={active ? "page" : undefined}
      className={cx(
        "relative flex h-9 w-full items-center gap-3 rounded-md px-3 text-base",
        "transition-colors duration-[var(--kv-duration-fast)]",
        "compact:justify-center compact:px-0",
        active ? "bg-surface2 text-accent" : "text-secondary hover:bg-surface1 hover:text-primary",
      )}
    >
      {active && (
        <motion.span
          layoutId="nav-marker"
          data-nav-marker=""
          transition={spring}
          aria-hidden="true"
          className="absolute left-0 top-2 bottom-2 w-0.5 rounded-full bg-accent-indicator"
        />
      )}
      <span aria-hidden="true" className="inline-flex shrink-0 text-[20px]">
        {icon}
      </span>
      <span className="truncate compact:sr-only">{label}</span>
    </button>
  );
}
