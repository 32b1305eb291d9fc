import { Enter } from "../../motion/Enter";
import type { CoreState } from "../core-state";
import { AccountCard } from "./AccountCard";
import { AccountDevicesCard } from "./AccountDevicesCard";
import type { AccountRecord } from "./account-types";
import { DonationsCard } from "./DonationsCard";
import { TwoFactorCard } from "./TwoFactorCard";

export interface SignedInViewProps {
  account: AccountRecord;
  coreState: CoreState;
  refresh: () => Promise<void>;
}

export function SignedInView({ account, coreState, refresh }: SignedInViewProps) {
  return (
    <>
      <div className="grid grid-cols-1 gap-5 lg:grid-cols-2">
        <Enter>
          <AccountCard account={account} refresh={refresh} />
        </Enter>
        <Enter>
          <TwoFactorCard enabled={account.mfa_enabled === true} refresh={refresh} />
        </Enter>
        <Enter>
          <DonationsCard />
        </Enter>
      </div>
      <Enter>
        <AccountDevicesCard coreState={coreState} />
      </Enter>
    </>
  );
}
