import type { ReactNode } from "react";
import { cx } from "./cx";

// The head every page shares: a small upper-case eyebrow above the heading.
export function PageHead({
  eyebrow,
  title,
  aside,
  className,
}: {
  eyebrow: string;
  title: string;
  aside?: ReactNode;
  className?: string;
}) {
  return (
    <div className={cx("mb-6 flex flex-wrap items-end justify-between gap-4", className)}>
      <div className="flex flex-col gap-1">
        <p className="text-xs font-medium uppercase tracking-[0.12em] text-muted">{eyebrow}</p>
        <h1 className="kv-display text-2xl text-primary">{title}</h1>
      </div>
      {aside}
    </div>
  );
}
