import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { cx } from "./cx";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  leading?: ReactNode;
  trailing?: ReactNode;
  loading?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

const variants: Record<ButtonVariant, string> = {
  primary:
    "rounded-pill bg-accent text-on-accent shadow-[inset_0_1px_0_#ffffff40] hover:bg-accent-hover",
  secondary: "rounded-md bg-surface2 text-primary border border-subtle hover:border-strong hover:bg-surface3",
  ghost: "rounded-md bg-transparent text-secondary hover:text-primary hover:bg-surface2",
  danger: "rounded-md bg-error-12 text-error border border-error-30 hover:bg-error-20",
};

const sizes: Record<ButtonSize, string> = {
  sm: "h-8 px-3 text-sm",
  md: "h-9 px-4 text-base",
  lg: "h-11 px-5 text-md",
};

const trailingPadding: Record<ButtonSize, string> = { sm: "pr-1.5", md: "pr-1.5", lg: "pr-1.5" };

export function Button({
  variant = "primary",
  size = "md",
  leading,
  trailing,
  loading,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      aria-busy={loading || undefined}
      className={cx(
        "group kv-press inline-flex items-center justify-center gap-2 font-medium select-none whitespace-nowrap",
        "transition-[transform,background-color,border-color,color,box-shadow] duration-[var(--kv-duration-base)] ease-standard",
        "disabled:opacity-50 disabled:pointer-events-none",
        variants[variant],
        sizes[size],
        trailing !== undefined && trailingPadding[size],
        className,
      )}
      {...rest}
    >
      {leading !== undefined && (
        <span aria-hidden="true" className="inline-flex text-[16px] leading-none">
          {leading}
        </span>
      )}
      {children}
      {trailing !== undefined && (
        <span
          aria-hidden="true"
          data-trailing-chip=""
          className={cx(
            "kv-chip-nudge inline-flex h-6 w-6 items-center justify-center rounded-full text-[14px] leading-none",
            variant === "primary" ? "bg-black-15" : "bg-surface3",
          )}
        >
          {trailing}
        </span>
      )}
    </button>
  );
}
