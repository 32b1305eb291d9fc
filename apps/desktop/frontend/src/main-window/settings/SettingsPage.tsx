import { PageHead } from "../../components";
import type { CoreState } from "../core-state";
import { AccessPasswordCard } from "./AccessPasswordCard";
import { AppearanceCard } from "./AppearanceCard";
import { DeviceFactsCard } from "./DeviceFactsCard";
import { NetworkCard } from "./NetworkCard";
import { StartCard } from "./StartCard";

export function SettingsPage({ coreState, refresh }: { coreState: CoreState; refresh: () => Promise<void> }) {
  const status = coreState.phase === "ready" ? coreState.status : null;
  return (
    <div>
      <PageHead eyebrow="Einstellungen" title="Einstellungen" />
      <div className="flex max-w-[880px] flex-col gap-5">
        <NetworkCard refresh={refresh} announcedName={status?.device_name ?? null} />
        <StartCard />
        <AccessPasswordCard status={status} refresh={refresh} />
        <AppearanceCard />
        <DeviceFactsCard status={status} />
      </div>
    </div>
  );
}
