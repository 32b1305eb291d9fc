import type { HTMLAttributes } from "react";
import { cx } from "./cx";

export type BadgeTone = "neutral" | "accent" | "warning" | "error";

const tones: Record<BadgeTone, string> = {
  neutral: "bg-surface3 text-secondary",
  accent: "bg-accent-soft text-accent",
  warning: "bg-warning-15 text-warning",
  error: "bg-error-15 text-error",
};

export function Badge({ tone = "neutral", className, ...rest }: HTMLAttributes<HTMLSpanElement> & { tone?: BadgeTone }) {
  return (
    <span
      data-tone={tone}
      className={cx(
        "inline-flex items-center rounded-pill px-2.5 py-0.5 text-xs font-medium uppercase tracking-[0.12em] whitespace-nowrap",
        tones[tone],
        className,
      )}
      {...rest}
    />
  );
}
