import type { SVGAttributes } from "react";
import { cx } from "./cx";

export const PRODUCT_NAME = "KESTAVON";

export interface LogoMarkProps extends SVGAttributes<SVGSVGElement> {
  size?: number;
  mono?: boolean;
}

export function LogoMark({ size = 20, mono, ...rest }: LogoMarkProps) {
  const grey = mono ? "currentColor" : "#55606d";
  const mid = mono ? "currentColor" : "#2f8b83";
  const bright = mono ? "currentColor" : "#35e6d0";
  return (
    <svg
      role="img"
      aria-label={PRODUCT_NAME}
      viewBox="0 0 44 32"
      width={(size * 44) / 32}
      height={size}
      fill="none"
      {...rest}
    >
      <rect x="1.25" y="1.25" width="41.5" height="29.5" rx="5.5" stroke={grey} strokeWidth="2.5" />
      <rect x="9.5" y="17" width="6" height="8" rx="1.2" fill={grey} />
      <rect x="19" y="12" width="6" height="13" rx="1.2" fill={mid} />
      <rect x="28.5" y="7" width="6" height="18" rx="1.2" fill={bright} />
    </svg>
  );
}

export function Wordmark({ size = 14, className, ...rest }: { size?: number } & React.HTMLAttributes<HTMLSpanElement>) {
  return (
    <span
      role="img"
      aria-label={PRODUCT_NAME}
      className={cx("inline-flex font-display font-bold leading-none tracking-[-0.02em]", className)}
      style={{ fontSize: size }}
      {...rest}
    >
      <span aria-hidden="true" className="text-primary">
        KEST
      </span>
      <span aria-hidden="true" className="text-accent-indicator">
        A
      </span>
      <span aria-hidden="true" className="text-secondary">
        VON
      </span>
    </span>
  );
}
