import type { CoreStatus } from "../../client/types";
import { Card, Fact } from "../../components";
import { spacedId } from "../../format";

export function keyStoreLabel(keyStore: string): string {
  return keyStore === "os"
    ? "Geschützte Dateien (nur dieser Benutzer, nicht verschlüsselt)"
    : "Flüchtig – geht beim Beenden verloren";
}

export function DeviceFactsCard({ status }: { status: CoreStatus | null }) {
  return (
    <Card title="Dieses Gerät">
      {!status ? (
        <p className="text-base text-secondary">Core nicht verbunden.</p>
      ) : (
        <dl className="m-0 grid grid-cols-1 gap-4 sm:grid-cols-2">
          <Fact label="Device-ID" value={status.device_id ? spacedId(status.device_id) : "nicht registriert"} mono />
          <Fact label="Fingerprint" value={<span className="break-all">{status.fingerprint}</span>} mono />
          <Fact label="Core-Version" value={status.core_version} mono />
          <Fact label="Protokollversion" value={status.protocol_version} mono />
          <Fact label="Lokaler Endpunkt" value={status.local_addr} mono />
          <Fact label="Schlüsselspeicher" value={keyStoreLabel(status.key_store)} />
        </dl>
      )}
    </Card>
  );
}
