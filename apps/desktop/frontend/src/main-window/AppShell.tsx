import {
  AddressBookIcon,
  BellIcon,
  DesktopIcon,
  FolderOpenIcon,
  GearIcon,
  MagnifyingGlassIcon,
  MonitorIcon,
  StarIcon,
  UserIcon,
  WifiHighIcon,
} from "@phosphor-icons/react";
import { LayoutGroup } from "motion/react";
import type { ReactNode, Ref } from "react";
import { LogoMark, PRODUCT_NAME, Wordmark } from "../components";
import type { CoreState } from "./core-state";
import { CoreStatusLabel } from "./CoreStatusLabel";
import { NavItem } from "./NavItem";
import type { PageId } from "./pages";
import { TopBarButton } from "./TopBarButton";

const topEntries: { label: string; page: PageId; icon: ReactNode }[] = [
  { label: "Dashboard", page: "dashboard", icon: <DesktopIcon /> },
  { label: "Geräte", page: "devices", icon: <MonitorIcon /> },
  { label: "Favoriten", page: "favorites", icon: <StarIcon /> },
  { label: "Sessions", page: "sessions", icon: <WifiHighIcon /> },
  { label: "Dateien", page: "files", icon: <FolderOpenIcon /> },
  { label: "Adressbuch", page: "address-book", icon: <AddressBookIcon /> },
];

const bottomEntries: typeof topEntries = [
  { label: "Konto", page: "account", icon: <UserIcon /> },
  { label: "Einstellungen", page: "settings", icon: <GearIcon /> },
];

export interface AppShellProps {
  page: PageId;
  onNavigate: (page: PageId) => void;
  coreState: CoreState;
  // The page area, the one scroller of the window.
  mainRef?: Ref<HTMLElement>;
  children: ReactNode;
}

export function AppShell({ page, onNavigate, coreState, mainRef, children }: AppShellProps) {
  const entry = (item: (typeof topEntries)[number]) => (
    <li key={item.page}>
      <NavItem
        active={page === item.page}
        onClick={() => onNavigate(item.page)}
        icon={item.icon}
        label={item.label}
      />
    </li>
  );
  return (
    <div
      data-testid="app-shell"
      className="app-chrome grid h-full bg-canvas text-primary grid-cols-[var(--kv-size-sidebar)_minmax(0,1fr)] compact:grid-cols-[var(--kv-size-sidebar-collapsed)_minmax(0,1fr)] grid-rows-[var(--kv-size-topbar)_minmax(0,1fr)_var(--kv-size-statusbar)]"
    >
      <header className="col-span-2 flex items-center gap-4 border-b border-subtle px-4">
        <button
          type="button"
          aria-label="Zum Dashboard"
          onClick={() => onNavigate("dashboard")}
          className="inline-flex items-center gap-2 rounded-md"
        >
          <LogoMark size={20} aria-hidden="true" />
          <Wordmark size={14} className="compact:hidden" aria-hidden="true" />
        </button>
        <div className="ml-auto flex h-8 w-[288px] max-w-full items-center gap-2 rounded-md border border-subtle bg-surface1 px-3 text-sm focus-within:border-edge-accent">
          <span aria-hidden="true" className="inline-flex text-[16px] text-muted">
            <MagnifyingGlassIcon />
          </span>
          <input
            type="search"
            aria-label="Suche"
            placeholder="Geräte, IDs, Sessions suchen"
            className="w-full min-w-0 bg-transparent outline-none placeholder:text-muted focus-visible:outline-none"
          />
        </div>
        <TopBarButton label="Benachrichtigungen">
          <BellIcon />
        </TopBarButton>
        <TopBarButton label="Konto">
          <UserIcon />
        </TopBarButton>
      </header>
      <nav aria-label="Hauptnavigation" className="flex flex-col justify-between border-r border-subtle p-2 overflow-y-auto">
        <LayoutGroup>
          <ul className="m-0 flex list-none flex-col gap-0.5 p-0">{topEntries.map(entry)}</ul>
          <ul className="m-0 flex list-none flex-col gap-0.5 p-0">{bottomEntries.map(entry)}</ul>
        </LayoutGroup>
      </nav>
      <main id="main" ref={mainRef} className="overflow-y-auto px-8 py-7 compact:px-5">
        <div className="mx-auto w-full max-w-[1360px]">{children}</div>
      </main>
      <footer className="col-span-2 flex items-center justify-between border-t border-subtle px-4 text-xs text-secondary">
        <CoreStatusLabel state={coreState} />
        <span className="kv-display text-muted">{PRODUCT_NAME}</span>
      </footer>
    </div>
  );
}
