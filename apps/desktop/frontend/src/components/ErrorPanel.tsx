import { useState, type HTMLAttributes, type ReactNode } from "react";
import { Button } from "./Button";
import { cx } from "./cx";

export interface ErrorPanelProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  title: ReactNode;
  description?: ReactNode;
  reasons?: string[];
  details?: string;
  onRetry?: () => void;
  extra?: ReactNode;
}

export function ErrorPanel({ title, description, reasons, details, onRetry, extra, className, ...rest }: ErrorPanelProps) {
  const [open, setOpen] = useState(false);
  const hasDetails = details !== undefined && details !== "";
  return (
    <div role="alert" className={cx("rounded-lg border border-error-30 bg-error-6 p-5", className)} {...rest}>
      <h3 className="kv-display text-lg text-primary">{title}</h3>
      {description !== undefined && <p className="text-base text-secondary">{description}</p>}
      {reasons && reasons.length > 0 && (
        <ul className="mt-2 flex list-disc flex-col gap-1 pl-5 text-sm text-secondary">
          {reasons.map((reason, index) => (
            <li key={index}>{reason}</li>
          ))}
        </ul>
      )}
      {(onRetry || hasDetails || extra !== undefined) && (
        <div className="mt-4 flex flex-wrap gap-2">
          {onRetry && (
            <Button variant="secondary" size="sm" onClick={onRetry}>
              Erneut versuchen
            </Button>
          )}
          {hasDetails && (
            <Button variant="ghost" size="sm" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
              {open ? "Details ausblenden" : "Details anzeigen"}
            </Button>
          )}
          {extra}
        </div>
      )}
      {open && hasDetails && (
        <pre data-selectable="" className="kv-mono mt-3 overflow-x-auto rounded-md bg-canvas p-3 text-xs text-secondary">
          {details}
        </pre>
      )}
    </div>
  );
}
