import { AnimatePresence, motion } from "motion/react";
import { useCallback, useState } from "react";
import { IncomingCallWatcher } from "../call/IncomingCalls";
import { useBackend } from "../client/context";
import { pageTransition } from "../motion/presets";
import { AccessRequestDialog } from "./access/AccessRequestDialog";
import { AppShell } from "./AppShell";
import { useCoreStateHolder } from "./core-state";
import { PageView } from "./pages/PageView";
import type { PageId } from "./pages";

export function MainWindow() {
  const backend = useBackend();
  const [page, setPage] = useState<PageId>("dashboard");
  const holder = useCoreStateHolder(backend);
  const navigate = useCallback((next: PageId) => setPage(next), []);

  return (
    <>
      <AppShell page={page} onNavigate={navigate} coreState={holder.state}>
        {/* The leaving page finishes its exit before the next one enters;
            the first page of the window appears without animation. */}
        <AnimatePresence mode="wait" initial={false}>
          <motion.div key={page} data-page={page} variants={pageTransition} initial="initial" animate="animate" exit="exit">
            <PageView page={page} holder={holder} onNavigate={navigate} />
          </motion.div>
        </AnimatePresence>
      </AppShell>
      <IncomingCallWatcher />
      <AccessRequestDialog />
    </>
  );
}
