import { useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Button, Card } from "../../components";
import { useInstallStatus } from "../dashboard/InstallCard";

export function StartCard() {
  const backend = useBackend();
  const [status, setStatus] = useInstallStatus();
  const [message, setMessage] = useState<string | null>(null);
  if (!status || !status.supported) return null;

  const where = status.installed
    ? `Installiert in ${status.install_dir}`
    : status.portable
      ? "Portable-Modus (Daten neben dem Programm)"
      : "Läuft ohne Installation";

  // Each answer sets what is shown, in the order the answers arrive: the
  // label follows what the backend reports, not what was asked for.
  const toggle = async () => {
    try {
      const now = await backend.autostartSet(!status.autostart);
      setStatus({ ...status, autostart: now });
      setMessage(now ? "Startet künftig beim Anmelden, minimiert im Infobereich." : "Autostart entfernt.");
    } catch (failure) {
      setMessage(failureText(failure));
    }
  };

  return (
    <Card title="Start">
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div>
          <p className="text-base text-primary">Beim Anmelden starten</p>
          <p className="text-sm text-secondary">{where}</p>
        </div>
        {status.autostart ? (
          <Button variant="secondary" onClick={toggle}>
            Autostart aus
          </Button>
        ) : (
          <Button onClick={toggle}>Autostart ein</Button>
        )}
      </div>
      {message !== null && <p className="mt-3 text-sm text-secondary">{message}</p>}
    </Card>
  );
}
