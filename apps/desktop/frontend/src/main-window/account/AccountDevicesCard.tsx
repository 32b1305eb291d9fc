import { DevicesIcon } from "@phosphor-icons/react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Button, Card, EmptyState, StatusDot } from "../../components";
import { germanDateTime, spacedId } from "../../format";
import type { CoreState } from "../core-state";

export interface AccountDevice {
  device_id: number;
  name: string;
  os: string;
  unattended_enabled: boolean;
  last_seen_at: string;
}

export function thisDeviceId(coreState: CoreState): string | null {
  return coreState.phase === "ready" ? coreState.status.device_id : null;
}

// The service sends device IDs as numbers, the core as text.
export function isThisDevice(device: AccountDevice, ownId: string | null): boolean {
  return ownId !== null && String(device.device_id) === ownId;
}

export function AccountDevicesCard({ coreState }: { coreState: CoreState }) {
  const backend = useBackend();
  const [devices, setDevices] = useState<AccountDevice[] | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    try {
      const list = (await backend.accountDevices()) as AccountDevice[];
      if (mounted.current) setDevices(list);
    } catch (failure) {
      if (mounted.current) setMessage(failureText(failure));
    }
  }, [backend]);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const act = async (command: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await command();
      await load();
    } catch (failure) {
      if (mounted.current) setMessage(failureText(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const ownId = thisDeviceId(coreState);
  const claimed = (devices ?? []).some((device) => isThisDevice(device, ownId));
  const list = devices ?? [];

  return (
    <Card
      title="Geräte dieses Kontos"
      padded={list.length === 0}
      action={
        ownId !== null && !claimed ? (
          <Button size="sm" loading={busy} disabled={busy} onClick={() => void act(() => backend.accountClaimThisDevice())}>
            {busy ? "Füge hinzu…" : "Dieses Gerät hinzufügen"}
          </Button>
        ) : undefined
      }
    >
      {list.length === 0 ? (
        <EmptyState
          icon={<DevicesIcon />}
          title="Noch keine Geräte"
          description="Füge dieses Gerät hinzu. Der Besitz wird mit dem Geräteschlüssel nachgewiesen; danach lässt es sich hier sperren oder für unbeaufsichtigten Zugriff freigeben."
        />
      ) : (
        <table className="w-full border-collapse text-left text-base">
          <thead>
            <tr className="text-xs uppercase tracking-[0.12em] text-muted">
              <th className="px-5 py-2 font-medium">Gerät</th>
              <th className="px-5 py-2 font-medium">Device-ID</th>
              <th className="px-5 py-2 font-medium">Unbeaufsichtigt</th>
              <th className="px-5 py-2 font-medium">Zuletzt</th>
              <th className="px-5 py-2" />
            </tr>
          </thead>
          <tbody>
            {list.map((device) => (
              <tr key={String(device.device_id)} className="border-t border-subtle">
                <td className="px-5 py-3 text-primary">
                  {device.name}{" "}
                  <span className="text-sm text-muted">
                    {isThisDevice(device, ownId) ? `${device.os} · dieses Gerät` : device.os}
                  </span>
                </td>
                <td className="kv-mono px-5 py-3 text-primary">{spacedId(device.device_id)}</td>
                <td className="px-5 py-3">
                  {device.unattended_enabled ? (
                    <StatusDot size="sm" status="online" label="erlaubt" />
                  ) : (
                    <StatusDot size="sm" status="offline" label="aus" />
                  )}
                </td>
                <td className="kv-mono px-5 py-3 text-secondary">{germanDateTime(device.last_seen_at)}</td>
                <td className="px-5 py-3">
                  <div className="flex justify-end gap-1">
                    <Button
                      variant="ghost"
                      size="sm"
                      disabled={busy}
                      onClick={() =>
                        void act(() =>
                          backend.accountDeviceUpdate(device.device_id, { unattended_enabled: !device.unattended_enabled }),
                        )
                      }
                    >
                      {device.unattended_enabled ? "Sperren" : "Freigeben"}
                    </Button>
                    <Button
                      variant="ghost"
                      size="sm"
                      disabled={busy}
                      onClick={() => void act(() => backend.accountDeviceRemove(device.device_id))}
                    >
                      Entfernen
                    </Button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {message !== null && <p className={list.length === 0 ? "mt-4 text-sm text-secondary" : "px-5 py-4 text-sm text-secondary"}>{message}</p>}
    </Card>
  );
}
