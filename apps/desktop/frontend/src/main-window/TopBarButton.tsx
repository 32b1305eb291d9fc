import type { ReactNode } from "react";

export function TopBarButton({ label, children }: { label: string; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className="inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-[20px] text-secondary transition-colors duration-[var(--kv-duration-fast)] hover:bg-surface2 hover:text-primary"
    >
      {children}
    </button>
  );
}
