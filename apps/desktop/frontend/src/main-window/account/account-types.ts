// What the account page reads of the account service's replies; the
// commands hand them over as the service sent them.

export interface AccountRecord {
  first_name: string;
  last_name: string;
  kind: string;
  status: string;
  email: string;
  phone?: string | null;
  organization?: { name: string; role: string };
  mfa_enabled: boolean;
}

export interface AccountStatus {
  api_url: string | null;
  logged_in: boolean;
  account: AccountRecord | null;
}

export type Channel = "email" | "phone";

export type AccountView =
  | { view: "loading" }
  | { view: "error"; message: string }
  | { view: "anonymous"; mode: "login" | "register" }
  | { view: "verify"; email: string }
  | { view: "signed_in"; account: AccountRecord };

// The service address as the page head shows it.
export function shownApiUrl(url: string | null | undefined): string | null {
  if (typeof url !== "string" || url === "") return null;
  return url.replace(/^https?:\/\//, "");
}
