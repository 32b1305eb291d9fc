import { AnimatePresence, motion } from "motion/react";
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { IncomingCallWatcher } from "../call/IncomingCalls";
import { useBackend } from "../client/context";
import { pageTransition } from "../motion/presets";
import { AccessRequestDialog } from "./access/AccessRequestDialog";
import { AppShell } from "./AppShell";
import { useCoreStateHolder } from "./core-state";
import { PageView } from "./pages/PageView";
import type { PageId } from "./pages";

// The page area is one scroller for every page: each page starts at its top,
// not where the page before it was left. Runs as the new page mounts, after
// the old one's exit, before anything is painted.
function FromTheTop({ scroller }: { scroller: RefObject<HTMLElement | null> }) {
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [scroller]);
  return null;
}

export function MainWindow() {
  const backend = useBackend();
  const [page, setPage] = useState<PageId>("dashboard");
  const holder = useCoreStateHolder(backend);
  const navigate = useCallback((next: PageId) => setPage(next), []);
  const main = useRef<HTMLElement>(null);

  return (
    <>
      <AppShell page={page} onNavigate={navigate} coreState={holder.state} mainRef={main}>
        {/* The leaving page finishes its exit before the next one enters;
            the first page of the window appears without animation. */}
        <AnimatePresence mode="wait" initial={false}>
          <motion.div key={page} data-page={page} variants={pageTransition} initial="initial" animate="animate" exit="exit">
            <FromTheTop scroller={main} />
            <PageView page={page} holder={holder} onNavigate={navigate} />
          </motion.div>
        </AnimatePresence>
      </AppShell>
      <IncomingCallWatcher />
      <AccessRequestDialog />
    </>
  );
}
