import { ArrowRightIcon, DownloadSimpleIcon } from "@phosphor-icons/react";
import { useEffect, useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import type { InstallStatus } from "../../client/types";
import { Button, Card, StatusDot } from "../../components";

export function useInstallStatus(): [InstallStatus | null, (status: InstallStatus) => void] {
  const backend = useBackend();
  const [status, setStatus] = useState<InstallStatus | null>(null);
  useEffect(() => {
    if (!backend.available) return;
    let live = true;
    backend.installStatus().then(
      (value) => live && setStatus(value),
      () => {}, // without a status the cards that need it stay hidden
    );
    return () => {
      live = false;
    };
  }, [backend]);
  return [status, setStatus];
}

export function InstallCard() {
  const backend = useBackend();
  const [status] = useInstallStatus();
  const [autostart, setAutostart] = useState(true);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (!status || !status.supported || status.installed) return null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await backend.installLocal(autostart);
      // The installed copy takes over and this program ends shortly after.
    } catch (failure) {
      setError(failureText(failure));
      setInstalling(false);
    }
  };

  return (
    <Card title="Auf diesem PC installieren" data-testid="install-card">
      <div className="flex flex-col gap-4">
        <p className="text-base text-secondary">
          {`KESTAVON läuft gerade ${status.portable ? "portable" : "ohne Installation"}. Installiert bringt es mehr:`}
        </p>
        <ul className="m-0 flex list-none flex-col gap-2 p-0">
          <li>
            <StatusDot size="sm" status="online" label="Eintrag im Anwendungsmenü und fester Programmordner" />
          </li>
          <li>
            <StatusDot size="sm" status="online" label="Autostart beim Anmelden, minimiert im Infobereich" />
          </li>
          <li>
            <StatusDot
              size="sm"
              status="online"
              label="Immer erreichbar für unbeaufsichtigten Zugriff (mit Zugriffspasswort)"
            />
          </li>
        </ul>
        <label className="inline-flex items-center gap-2 text-base text-primary">
          <input
            type="checkbox"
            checked={autostart}
            onChange={(e) => setAutostart(e.target.checked)}
            className="h-4 w-4 accent-[var(--kv-accent-default)]"
          />
          Beim Anmelden starten
        </label>
        <div className="flex flex-wrap items-center gap-3">
          <Button
            leading={<DownloadSimpleIcon />}
            trailing={<ArrowRightIcon />}
            onClick={install}
            disabled={installing}
            loading={installing}
          >
            {installing ? "Installiere…" : "Jetzt installieren"}
          </Button>
          <span className="text-sm text-muted">{`Ohne Adminrechte, nach ${status.install_dir}`}</span>
        </div>
        {error !== null && (
          <p role="alert" className="text-sm text-error">
            {error}
          </p>
        )}
      </div>
    </Card>
  );
}
