import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import type { FakeHost } from "../../tests/support/fake-kestavon";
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

import type { CoreStatus } from "../client/types";
import { fakeReadyStatus } from "./fake";

// Waits, inside act, until the fake shell and the page are done with each
// other: no message on its way, and none sent while React ran what the last
// ones caused. For asserting that something does not happen.
export async function settled(host: FakeHost) {
  for (;;) {
    const sent = host.sent;
    await act(() => host.quiet());
    if (host.sent === sent) return;
  }
}

export const readyStatus = (overrides: Partial<CoreStatus> = {}) => fakeReadyStatus(overrides) as unknown as CoreStatus;
