import { WifiHighIcon } from "@phosphor-icons/react";
import { useEffect, useRef, useState } from "react";
import { useBackend } from "../../client/context";
import type { LanDevice } from "../../client/types";
import { EmptyState, PageHead, StatusDot } from "../../components";
import { useTimings } from "../../timings";
import { LanDeviceCard } from "./LanDeviceCard";

// Polls the LAN table while the page is shown. Calls overlap when the backend
// is slow; an answer older than the one shown is dropped, so a late reply
// cannot bring back devices that a newer one no longer lists.
function useLanDevices(): { devices: LanDevice[]; loaded: boolean } {
  const backend = useBackend();
  const { lanPollMs } = useTimings();
  const [devices, setDevices] = useState<LanDevice[]>([]);
  const [loaded, setLoaded] = useState(false);
  const issued = useRef(0);
  const shown = useRef(0);

  useEffect(() => {
    if (!backend.available) return;
    let live = true;
    const poll = async () => {
      const ticket = ++issued.current;
      try {
        const list = await backend.devicesLan();
        if (!live || ticket < shown.current) return;
        shown.current = ticket;
        setDevices(list);
      } catch {
        // the last good list stays
      }
      if (live) setLoaded(true);
    };
    void poll();
    const timer = setInterval(() => void poll(), lanPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [backend, lanPollMs]);

  return { devices, loaded };
}

export function DevicesPage() {
  const { devices, loaded } = useLanDevices();
  const count = devices.length;
  return (
    <div>
      <PageHead
        eyebrow="Geräte"
        title="Im lokalen Netz"
        aside={
          <StatusDot
            size="sm"
            status={count > 0 ? "online" : "offline"}
            label={count === 1 ? "1 Gerät gefunden" : `${count} Geräte gefunden`}
          />
        }
      />
      {loaded && count === 0 ? (
        <EmptyState
          icon={<WifiHighIcon />}
          title="Kein Gerät im lokalen Netz"
          description="Starte KESTAVON auf einem anderen Rechner im selben Netz, dann erscheint er hier automatisch. Geräte außerhalb des Netzes erreichst du über ihre Device-ID."
        />
      ) : (
        <div data-testid="lan-grid" className="grid grid-cols-1 gap-4 sm:grid-cols-2 xl:grid-cols-3">
          {devices.map((device) => (
            <LanDeviceCard key={device.fingerprint} device={device} />
          ))}
        </div>
      )}
      <p className="mt-4 text-sm text-muted">
        Gefunden über mDNS im selben Netz. Die Verbindung ist Ende-zu-Ende verschlüsselt und an den angezeigten
        Fingerprint gebunden.
      </p>
    </div>
  );
}
