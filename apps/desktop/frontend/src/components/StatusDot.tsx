import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export type Status = "online" | "offline" | "warning" | "error" | "info" | "connecting";

const dotColour: Record<Status, string> = {
  online: "bg-online",
  offline: "bg-offline",
  warning: "bg-warning",
  error: "bg-error",
  info: "bg-info",
  connecting: "bg-online kv-pulse",
};

export interface StatusDotProps extends HTMLAttributes<HTMLSpanElement> {
  status: Status;
  label?: ReactNode;
  size?: "sm" | "md";
}

export function StatusDot({ status, label, size = "md", className, ...rest }: StatusDotProps) {
  return (
    <span data-status={status} className={cx("inline-flex items-center gap-2", className)} {...rest}>
      <span
        aria-hidden="true"
        className={cx("inline-block shrink-0 rounded-full", size === "sm" ? "h-1.5 w-1.5" : "h-2 w-2", dotColour[status])}
      />
      {label !== undefined && (
        <span
          className={cx(size === "sm" ? "text-sm" : "text-base", status === "offline" ? "text-muted" : "text-primary")}
        >
          {label}
        </span>
      )}
    </span>
  );
}
