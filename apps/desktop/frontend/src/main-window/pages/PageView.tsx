import { AccountPage } from "../account/AccountPage";
import type { CoreStateHolder } from "../core-state";
import { Dashboard } from "../dashboard/Dashboard";
import { DevicesPage } from "../devices/DevicesPage";
import type { PageId } from "../pages";
import { PlaceholderPage } from "../placeholder/PlaceholderPage";
import { SessionsPage } from "../sessions/SessionsPage";
import { SettingsPage } from "../settings/SettingsPage";

export interface PageViewProps {
  page: PageId;
  holder: CoreStateHolder;
  onNavigate: (page: PageId) => void;
}

export function PageView({ page, holder, onNavigate }: PageViewProps) {
  switch (page) {
    case "dashboard":
      return <Dashboard coreState={holder.state} refresh={holder.refresh} onNavigate={onNavigate} sessions={holder.sessions} />;
    case "settings":
      return <SettingsPage coreState={holder.state} refresh={holder.refresh} />;
    case "sessions":
      return <SessionsPage sessions={holder.sessions} />;
    case "devices":
      return <DevicesPage />;
    case "account":
      return <AccountPage coreState={holder.state} />;
    case "favorites":
    case "files":
    case "address-book":
      return <PlaceholderPage page={page} onNavigate={onNavigate} />;
  }
}
