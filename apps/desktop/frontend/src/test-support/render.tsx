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

import type { CoreStatus } from "../client/types";
import { fakeReadyStatus } from "./fake";

export const readyStatus = (overrides: Partial<CoreStatus> = {}) => fakeReadyStatus(overrides) as unknown as CoreStatus;
