import { AddressBookIcon, FolderOpenIcon, StarIcon } from "@phosphor-icons/react";
import type { ReactNode } from "react";
import { Button, EmptyState, PageHead } from "../../components";
import type { PageId } from "../pages";

export type PlaceholderPageId = "favorites" | "files" | "address-book";

const pages: Record<PlaceholderPageId, { title: string; empty: string; text: string; icon: ReactNode; stage: string }> = {
  favorites: {
    title: "Favoriten",
    empty: "Keine Favoriten",
    text: "Markiere Geräte mit dem Stern, um sie hier schnell zu erreichen.",
    icon: <StarIcon />,
    stage: "Favoriten-Sync: Phase 5",
  },
  files: {
    title: "Dateien",
    empty: "Keine Übertragungen",
    text: "Laufende und abgeschlossene Dateiübertragungen mit Fortschritt, Pause und Abbruch.",
    icon: <FolderOpenIcon />,
    stage: "Dateitransfer: Phase 4",
  },
  "address-book": {
    title: "Adressbuch",
    empty: "Adressbuch ist leer",
    text: "Lege Geräte mit Alias, Gruppe, Tags und Notizen an.",
    icon: <AddressBookIcon />,
    stage: "Adressbuch: Phase 5",
  },
};

export function PlaceholderPage({ page, onNavigate }: { page: PlaceholderPageId; onNavigate: (page: PageId) => void }) {
  const entry = pages[page];
  return (
    <div>
      <PageHead eyebrow={entry.title} title={entry.title} />
      <EmptyState
        icon={entry.icon}
        title={entry.empty}
        description={entry.text}
        action={
          <Button variant="secondary" size="sm" onClick={() => onNavigate("dashboard")}>
            Zum Dashboard
          </Button>
        }
      />
      <p className="mt-4 text-sm text-muted">{`Umsetzungsstand: ${entry.stage}. Siehe docs/status.md.`}</p>
    </div>
  );
}
