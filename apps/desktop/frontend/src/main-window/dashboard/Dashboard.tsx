import { motion } from "motion/react";
import type { SessionSummary } from "../../client/types";
import { ErrorPanel, PageHead } from "../../components";
import { Enter } from "../../motion/Enter";
import { staggerContainer } from "../../motion/presets";
import type { CoreState } from "../core-state";
import type { PageId } from "../pages";
import { ConnectCard } from "./ConnectCard";
import { ControlledNotice } from "./ControlledNotice";
import { DeviceCard } from "./DeviceCard";
import { InstallCard } from "./InstallCard";
import { ActiveSessionsCard, SecurityCard, ServerCard } from "./SummaryCards";

export interface DashboardProps {
  coreState: CoreState;
  refresh: () => Promise<void>;
  onNavigate: (page: PageId) => void;
  sessions: SessionSummary[];
}

export function Dashboard({ coreState, refresh, onNavigate, sessions }: DashboardProps) {
  const status = coreState.phase === "ready" ? coreState.status : null;
  return (
    <motion.div variants={staggerContainer} initial="initial" animate="animate" className="flex flex-col gap-5">
      <Enter>
        <PageHead eyebrow="Dashboard" title="Bereit zum Verbinden" className="mb-1" />
      </Enter>
      <Enter className="empty:hidden">
        <ControlledNotice sessions={sessions} />
      </Enter>
      {coreState.phase === "error" && (
        <Enter>
          <ErrorPanel
            title="Der Core konnte nicht gestartet werden"
            description="Ohne Core gibt es keine Geräte-ID und keine Verbindungen."
            details={`${coreState.error.code}: ${coreState.error.message}`}
            onRetry={() => void refresh()}
          />
        </Enter>
      )}
      <div className="grid grid-cols-1 gap-5 lg:grid-cols-12">
        <Enter className="lg:col-span-7">
          <DeviceCard status={status} loading={coreState.phase === "loading"} refresh={refresh} onNavigate={onNavigate} />
        </Enter>
        <Enter className="lg:col-span-5">
          <ConnectCard status={status} refresh={refresh} />
        </Enter>
      </div>
      {/* Hidden while the program is installed; its empty slot takes no gap. */}
      <Enter className="empty:hidden">
        <InstallCard />
      </Enter>
      <div className="grid grid-cols-1 gap-5 md:grid-cols-2 xl:grid-cols-4">
        <Enter className="xl:col-span-2">
          <ActiveSessionsCard sessions={sessions} onNavigate={onNavigate} className="h-full" />
        </Enter>
        <Enter>
          <SecurityCard status={status} onNavigate={onNavigate} />
        </Enter>
        <Enter>
          <ServerCard status={status} onNavigate={onNavigate} />
        </Enter>
      </div>
    </motion.div>
  );
}
