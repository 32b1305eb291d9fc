import { ArrowRightIcon, MonitorIcon } from "@phosphor-icons/react";
import { useState, type FormEvent } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import type { LanDevice } from "../../client/types";
import { Badge, Button, Card, Fact, TextField } from "../../components";
import { spacedId } from "../../format";
import { osLabel } from "./os-labels";

export function LanDeviceCard({ device }: { device: LanDevice }) {
  const backend = useBackend();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const registered = device.id !== null;

  const connect = async (event: FormEvent) => {
    event.preventDefault();
    if (device.id === null || busy) return;
    setBusy(true);
    setError(null);
    try {
      const session = await backend.sessionConnect(String(device.id), password === "" ? null : password);
      await backend.sessionOpenWindow(session, device.name);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card data-device={device.fingerprint} className="flex flex-col">
      <form noValidate onSubmit={connect} className="flex flex-col gap-4">
        <div className="flex items-start gap-3">
          <span aria-hidden="true" className="inline-flex h-10 w-10 items-center justify-center rounded-md bg-surface2 text-[20px] text-secondary">
            <MonitorIcon />
          </span>
          <div className="min-w-0 flex-1">
            <p data-selectable="" className="truncate text-md font-medium text-primary">
              {device.name}
            </p>
            <p className="text-sm text-secondary">{osLabel(device.os)}</p>
          </div>
          <Badge tone="accent">LAN</Badge>
        </div>
        <dl className="m-0 grid grid-cols-2 gap-3">
          <Fact label="Device-ID" value={registered ? spacedId(device.id!) : "nicht registriert"} mono={registered} />
          <Fact label="Adresse" value={device.addr} mono />
          <Fact label="Fingerprint" value={<span className="break-all">{device.fingerprint}</span>} mono className="col-span-2" />
        </dl>
        <TextField
          label="Zugriffspasswort (optional)"
          hideLabel
          type="password"
          autoComplete="off"
          placeholder="Zugriffspasswort, sonst Bestätigung"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          disabled={!registered}
        />
        <Button type="submit" trailing={<ArrowRightIcon />} disabled={!registered || busy} loading={busy}>
          {busy ? "Verbinde…" : "Verbinden"}
        </Button>
        {!registered && (
          <p className="text-sm text-muted">
            Gerät hat noch keine Device-ID (kein Server erreichbar). Verbindung folgt, sobald es registriert ist.
          </p>
        )}
        {error !== null && (
          <p role="alert" className="text-sm text-error">
            {error}
          </p>
        )}
      </form>
    </Card>
  );
}
