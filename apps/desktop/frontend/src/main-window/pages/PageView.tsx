import { PageHead } from "../../components";
import type { CoreStateHolder } from "../core-state";
import type { PageId } from "../pages";

const titles: Record<PageId, string> = {
  dashboard: "Dashboard",
  devices: "Geräte",
  favorites: "Favoriten",
  sessions: "Sessions",
  files: "Dateien",
  "address-book": "Adressbuch",
  account: "Konto",
  settings: "Einstellungen",
};

export interface PageViewProps {
  page: PageId;
  holder: CoreStateHolder;
  onNavigate: (page: PageId) => void;
}

export function PageView({ page }: PageViewProps) {
  return <PageHead eyebrow={titles[page]} title={titles[page]} />;
}
