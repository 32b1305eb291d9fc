import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export interface CardProps extends Omit<HTMLAttributes<HTMLElement>, "title"> {
  title?: ReactNode;
  action?: ReactNode;
  featured?: boolean;
  padded?: boolean;
}

export function Card({ title, action, featured, padded = true, className, children, ...rest }: CardProps) {
  const header =
    title !== undefined || action !== undefined ? (
      <div className={cx("mb-4 flex items-center justify-between gap-3", !padded && "px-5 pt-5")}>
        {title !== undefined && (
          <h2 className="text-sm font-medium uppercase tracking-[-0.025em] text-secondary">{title}</h2>
        )}
        {action !== undefined && <div className="ml-auto">{action}</div>}
      </div>
    ) : null;

  const card = (
    <section
      className={cx(
        "rounded-lg bg-surface1 border border-subtle shadow-level1",
        padded && "p-5",
        featured && "shadow-[var(--kv-elevation-level1),inset_0_1px_0_#ffffff0f] h-full",
        !featured && className,
      )}
      {...(featured ? {} : rest)}
    >
      {header}
      {children}
    </section>
  );

  if (!featured) return card;
  return (
    <div
      data-featured=""
      className={cx("rounded-[calc(var(--kv-radius-lg)+6px)] bg-surface2-60 p-1.5 shadow-level1", className)}
      {...rest}
    >
      {card}
    </div>
  );
}
