// The registration form's values and what the page makes of them before the
// service sees them.

import { textLength } from "../../format";

export type AccountKind = "private" | "business";

export interface RegistrationForm {
  kind: AccountKind;
  first_name: string;
  last_name: string;
  email: string;
  phone: string;
  password: string;
  password2: string;
  company: string;
  street: string;
  postal_code: string;
  city: string;
  country: string;
  vat_id: string;
  terms: boolean;
}

export const emptyRegistration: RegistrationForm = {
  kind: "private",
  first_name: "",
  last_name: "",
  email: "",
  phone: "",
  password: "",
  password2: "",
  company: "",
  street: "",
  postal_code: "",
  city: "",
  country: "DE",
  vat_id: "",
  terms: false,
};

export const MIN_ACCOUNT_PASSWORD_LENGTH = 12;

// The first check the form fails, in the order the user is told; null when
// it may be sent. Everything else is the service's to judge.
export function registrationProblem(form: RegistrationForm): string | null {
  if (form.password !== form.password2) return "Die Passwörter stimmen nicht überein.";
  if (textLength(form.password) < MIN_ACCOUNT_PASSWORD_LENGTH) return "Das Passwort braucht mindestens 12 Zeichen.";
  if (!form.terms) return "Bitte die Nutzungsbedingungen bestätigen.";
  return null;
}

export function registrationRequest(form: RegistrationForm): Record<string, unknown> {
  const request: Record<string, unknown> = {
    kind: form.kind,
    email: form.email.trim(),
    password: form.password,
    first_name: form.first_name,
    last_name: form.last_name,
    phone: form.phone,
    accepted_terms: form.terms,
  };
  if (form.kind === "business") {
    request.company = {
      name: form.company,
      street: form.street,
      postal_code: form.postal_code,
      city: form.city,
      country: form.country,
      vat_id: form.vat_id === "" ? null : form.vat_id,
    };
  }
  return request;
}

// Whether the service reports a channel it could not deliver the code to.
export function deliveryFailed(reply: unknown): boolean {
  const delivery = (reply as { delivery?: { email?: unknown; phone?: unknown } } | null)?.delivery;
  return delivery?.email === "failed" || delivery?.phone === "failed";
}
