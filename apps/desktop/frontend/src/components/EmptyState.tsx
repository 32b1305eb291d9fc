import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export interface EmptyStateProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}

export function EmptyState({ icon, title, description, action, className, ...rest }: EmptyStateProps) {
  return (
    <div
      className={cx(
        "flex flex-col items-center gap-3 rounded-lg border border-dashed border-subtle px-14 py-6 text-center",
        className,
      )}
      {...rest}
    >
      {icon !== undefined && (
        <span aria-hidden="true" className="inline-flex text-[32px] text-muted">
          {icon}
        </span>
      )}
      <h3 className="kv-display text-lg text-primary">{title}</h3>
      {description !== undefined && <p className="max-w-[24rem] text-base text-secondary">{description}</p>}
      {action !== undefined && <div className="mt-2">{action}</div>}
    </div>
  );
}
