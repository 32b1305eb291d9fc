import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import type { Backend } from "../client/backend";
import { BackendProvider } from "../client/context";
import { TimingsProvider, type Timings } from "../timings";

export function renderWith(ui: ReactElement, backend: Backend, timings: Partial<Timings> = {}) {
  return render(
    <BackendProvider backend={backend}>
      <TimingsProvider timings={timings}>{ui}</TimingsProvider>
    </BackendProvider>,
  );
}

export const readyStatus = (overrides: Record<string, unknown> = {}) => ({
  device_id: "123456789",
  fingerprint: "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567",
  core_version: "0.1.0",
  protocol_version: "1.0",
  local_addr: "0.0.0.0:41641",
  rendezvous: "127.0.0.1:21116",
  rendezvous_online: null,
  key_store: "os",
  has_access_password: false,
  device_name: "Werkbank",
  ...overrides,
});
