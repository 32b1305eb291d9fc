import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export interface FactProps extends HTMLAttributes<HTMLDivElement> {
  label: ReactNode;
  value: ReactNode;
  mono?: boolean;
}

// One entry of a definition list; the caller supplies the <dl>.
export function Fact({ label, value, mono, className, ...rest }: FactProps) {
  return (
    <div className={cx("flex min-w-0 flex-col gap-0.5", className)} {...rest}>
      <dt className="text-xs uppercase tracking-[0.12em] text-muted">{label}</dt>
      <dd data-selectable="" className={cx("m-0 text-base text-primary", mono && "kv-mono")}>
        {value}
      </dd>
    </div>
  );
}
