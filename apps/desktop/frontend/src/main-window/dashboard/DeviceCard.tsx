import { ArrowRightIcon, CheckIcon, CopyIcon } from "@phosphor-icons/react";
import { useEffect, useState } from "react";
import { useBackend } from "../../client/context";
import { errorText, toUiError } from "../../client/errors";
import type { CoreStatus, UiError } from "../../client/types";
import { Badge, Button, Card, DeviceIdDisplay, Fact } from "../../components";
import type { BadgeTone } from "../../components/Badge";
import { spacedId } from "../../format";
import { useTimings } from "../../timings";
import type { PageId } from "../pages";
import { rendezvousStanding } from "../rendezvous-standing";

// An ID alone is no registration: while its server is down nobody can reach
// the device by it.
function registrationBadge(status: CoreStatus | null): { tone: BadgeTone; text: string } {
  if (!status || status.device_id === null) return { tone: "neutral", text: "Nicht registriert" };
  switch (rendezvousStanding(status)) {
    case "none":
    case "online":
      return { tone: "accent", text: "Registriert" };
    case "connecting":
      return { tone: "neutral", text: "Verbinde…" };
    case "unreachable":
      return { tone: "warning", text: "Server nicht erreichbar" };
    case "lost":
      return { tone: "warning", text: "Verbindung verloren" };
  }
}

export interface DeviceCardProps {
  status: CoreStatus | null;
  loading: boolean;
  refresh: () => Promise<void>;
  onNavigate: (page: PageId) => void;
}

export function DeviceCard({ status, loading, refresh, onNavigate }: DeviceCardProps) {
  const backend = useBackend();
  const { copiedMs } = useTimings();
  const [copied, setCopied] = useState(false);
  const [registering, setRegistering] = useState(false);
  const [registerError, setRegisterError] = useState<UiError | null>(null);
  const deviceId = status?.device_id ?? null;
  const badge = registrationBadge(status);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), copiedMs);
    return () => clearTimeout(timer);
  }, [copied, copiedMs]);

  const copy = async () => {
    if (deviceId === null) return;
    try {
      await navigator.clipboard.writeText(spacedId(deviceId));
      setCopied(true);
    } catch {
      // the label stays as it is
    }
  };

  const register = async () => {
    setRegisterError(null);
    setRegistering(true);
    try {
      await backend.register();
      await refresh();
    } catch (failure) {
      setRegisterError(toUiError(failure));
    } finally {
      setRegistering(false);
    }
  };

  let action;
  if (deviceId !== null) {
    action = (
      <Button variant="secondary" leading={copied ? <CheckIcon weight="bold" /> : <CopyIcon />} onClick={copy}>
        {copied ? "Kopiert" : "ID kopieren"}
      </Button>
    );
  } else if (status && status.rendezvous !== null) {
    action = (
      <Button trailing={<ArrowRightIcon />} onClick={register} disabled={registering} loading={registering}>
        {registering ? "Registriere…" : "Am Rendezvous registrieren"}
      </Button>
    );
  } else {
    action = <Button onClick={() => onNavigate("settings")}>Server eintragen</Button>;
  }

  return (
    <Card featured className="h-full" data-testid="device-card">
      <div className="flex h-full flex-col gap-5">
        <div className="flex items-start justify-between gap-3">
          <p className="text-xs font-medium uppercase tracking-[0.12em] text-muted">
            {`Deine Device-ID · ${status?.device_name ?? ""}`}
          </p>
          <Badge tone={badge.tone}>{badge.text}</Badge>
        </div>
        <DeviceIdDisplay id={deviceId} loading={loading} />
        <div className="flex flex-col items-start gap-2">
          {action}
          {status && status.rendezvous === null && (
            <p className="text-sm text-muted">Ohne Rendezvous-Server sind keine Verbindungen möglich.</p>
          )}
          {registerError && (
            <p role="alert" className="text-sm text-error">
              {errorText(registerError)}
            </p>
          )}
        </div>
        {status && (
          <dl className="m-0 mt-auto flex flex-col gap-3 border-t border-subtle pt-4">
            <Fact label="Fingerprint" value={status.fingerprint} mono />
            <Fact label="Core / Protokoll" value={`${status.core_version} · ${status.protocol_version}`} mono />
          </dl>
        )}
      </div>
    </Card>
  );
}
