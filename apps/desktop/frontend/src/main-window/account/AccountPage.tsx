import { UserIcon } from "@phosphor-icons/react";
import { EmptyState, PageHead } from "../../components";

// Sign-in, registration and the account's devices arrive with the account
// client; until then the page only says so.
export function AccountPage() {
  return (
    <div>
      <PageHead eyebrow="Konto" title="Konto" />
      <EmptyState
        icon={<UserIcon />}
        title="Konto folgt"
        description="Anmeldung, Registrierung und die Geräte deines Kontos kommen mit dem Konto-Dienst."
      />
    </div>
  );
}
