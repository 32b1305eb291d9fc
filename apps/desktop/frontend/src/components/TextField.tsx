import { useId, type InputHTMLAttributes, type ReactNode, type Ref } from "react";
import { cx } from "./cx";

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "prefix"> {
  label: ReactNode;
  hideLabel?: boolean;
  hint?: ReactNode;
  error?: ReactNode;
  prefix?: ReactNode;
  mono?: boolean;
  ref?: Ref<HTMLInputElement>;
}

export function TextField({ label, hideLabel, hint, error, prefix, mono, id, className, ...input }: TextFieldProps) {
  const generated = useId();
  const inputId = id ?? `kv-field-${generated.replace(/:/g, "")}`;
  const hasError = error !== undefined && error !== null && error !== false && error !== "";
  const hasHint = !hasError && hint !== undefined && hint !== null && hint !== false && hint !== "";
  const describedBy = hasError ? `${inputId}-error` : hasHint ? `${inputId}-hint` : undefined;

  return (
    <div className={cx("flex flex-col gap-1.5", className)}>
      <label htmlFor={inputId} className={cx("text-sm font-medium text-secondary", hideLabel && "sr-only")}>
        {label}
      </label>
      <div
        className={cx(
          "flex h-11 items-center gap-2 rounded-md border bg-surface2 px-3",
          "transition-colors duration-[var(--kv-duration-fast)]",
          "focus-within:border-edge-accent focus-within:bg-surface1",
          hasError ? "border-error" : "border-subtle hover:border-strong",
        )}
      >
        {prefix !== undefined && (
          <span aria-hidden="true" className="inline-flex text-[16px] text-muted">
            {prefix}
          </span>
        )}
        <input
          id={inputId}
          aria-invalid={hasError || undefined}
          aria-describedby={describedBy}
          className={cx(
            "w-full min-w-0 bg-transparent outline-none placeholder:text-muted focus-visible:outline-none disabled:cursor-not-allowed",
            mono && "kv-mono tracking-[var(--kv-tracking-id)]",
          )}
          {...input}
        />
      </div>
      {hasError ? (
        <p id={`${inputId}-error`} className="text-sm text-error">
          {error}
        </p>
      ) : hasHint ? (
        <p id={`${inputId}-hint`} className="text-sm text-muted">
          {hint}
        </p>
      ) : null}
    </div>
  );
}
