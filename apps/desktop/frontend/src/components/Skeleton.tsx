import type { HTMLAttributes } from "react";
import { cx } from "./cx";

export function Skeleton({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div aria-hidden="true" className={cx("kv-skeleton rounded-md bg-surface3", className)} {...rest} />;
}
