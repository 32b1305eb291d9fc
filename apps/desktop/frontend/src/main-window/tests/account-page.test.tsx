import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { Bridge } from "../../client/bridge";
import { createBackend } from "../../client/backend";
import { sixDigits } from "../../format";
import { fakeShell, rejectWith, until } from "../../test-support/fake";
import { readyStatus, renderWith, settled } from "../../test-support/render";
import { AccountPage } from "../account/AccountPage";
import type { AccountRecord } from "../account/account-types";
import { emptyRegistration, registrationProblem, registrationRequest } from "../account/registration";
import type { CoreState } from "../core-state";

const account: AccountRecord = {
  first_name: "Erika",
  last_name: "Muster",
  kind: "private",
  status: "active",
  email: "erika@example.org",
  phone: null,
  mfa_enabled: false,
};

const signedIn = (overrides: Partial<AccountRecord> = {}) => ({
  api_url: "https://konto.example",
  logged_in: true,
  account: { ...account, ...overrides },
});
const anonymous = { api_url: "https://konto.example", logged_in: false, account: null };

// The page over the real client and the fake shell; account_status answers
// whatever `state.status` holds when it is asked.
function openPage(status: unknown = anonymous, coreState: CoreState = { phase: "ready", status: readyStatus() }) {
  const shell = fakeShell();
  const state = { status };
  shell.host.handle("account_status", () => (state.status instanceof Error ? rejectWith(JSON.parse(state.status.message)) : state.status));
  shell.host.respond("account_devices", []);
  shell.host.respond("account_donations", []);
  renderWith(<AccountPage coreState={coreState} />, shell.backend);
  return { ...shell, state };
}
const failing = (code: string, message = "x") => new Error(JSON.stringify({ code, message }));

async function signInWith(email: string, password: string) {
  await userEvent.type(await screen.findByLabelText("E-Mail-Adresse"), email);
  await userEvent.type(screen.getByLabelText("Passwort"), password);
  await userEvent.click(screen.getByRole("button", { name: "Anmelden" }));
}

describe("account page: loading", () => {
  it("without the shell shows only the desktop-app text and calls nothing", async () => {
    renderWith(<AccountPage coreState={{ phase: "unavailable" }} />, createBackend(new Bridge({})));
    expect(await screen.findByText("Konto ist nur in der Desktop-App verfügbar.")).toBeInTheDocument();
    expect(screen.queryByRole("tab")).toBeNull();
  });

  it.each([
    ["signed in", signedIn(), "Erika Muster", "konto.example"],
    ["logged_in without an account", { api_url: "http://k.local:8080", logged_in: true, account: null }, "KESTAVON Konto", "k.local:8080"],
    ["an empty api_url", { api_url: "", logged_in: false, account: null }, "KESTAVON Konto", null],
    ["a failure other than no_api", failing("network", "weg"), "KESTAVON Konto", null],
  ])("%s: heading %j, address %j", async (_what, status, heading, address) => {
    openPage(status);
    expect(await screen.findByRole("heading", { level: 1, name: heading })).toBeInTheDocument();
    await until(() => screen.queryByText("Lade…") === null);
    if (heading === "KESTAVON Konto") expect(screen.getByRole("tab", { name: "Anmelden" })).toHaveAttribute("aria-selected", "true");
    else expect(screen.getByText("Privatkonto")).toBeInTheDocument();
    expect(screen.queryByText(/konto\.example|k\.local/)?.textContent ?? null).toBe(address);
    expect(screen.queryByText("weg")).toBeNull();
  });

  it("no_api shows the error view with the service's text", async () => {
    openPage(failing("no_api", "Kein Konto-Dienst eingetragen"));
    expect(await screen.findByRole("alert")).toHaveTextContent("Kein Konto-Dienst eingetragen");
    expect(screen.queryByRole("tab")).toBeNull();
  });
});

describe("account page: sign-in", () => {
  it("asks for the code on mfa_required, sends null for an empty field and the trimmed code otherwise", async () => {
    const { host, state } = openPage();
    host.handle("account_login", (args) => (args.totp === "123456" ? null : rejectWith({ code: "mfa_required", message: "2FA" })));
    await signInWith(" erika@example.org ", "geheim");
    const code = await screen.findByLabelText("Code der Authenticator-App");
    expect(code).toHaveFocus();
    expect(screen.queryByRole("alert")).toBeNull();
    // shown but empty: no code; the service asks again and the form stays
    await userEvent.click(screen.getByRole("button", { name: "Anmelden" }));
    await until(() => host.callsOf("account_login").length === 2);
    await settled(host);
    expect(screen.getByLabelText("Code der Authenticator-App")).toBeInTheDocument();
    // blanks only go out as an empty code, not as none
    await userEvent.type(code, "   ");
    await userEvent.click(screen.getByRole("button", { name: "Anmelden" }));
    await until(() => host.callsOf("account_login").length === 3);
    await userEvent.clear(code);
    await userEvent.type(code, " 123456 ");
    state.status = signedIn();
    await userEvent.click(screen.getByRole("button", { name: "Anmelden" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Erika Muster" })).toBeInTheDocument();
    expect(host.callsOf("account_login").map((call) => call.totp)).toEqual([null, null, "", "123456"]);
    expect(host.callsOf("account_login")[0]).toEqual({ email: "erika@example.org", password: "geheim", totp: null });
  });

  it("not_verified opens the verification view for the trimmed address with its capitals", async () => {
    const { host } = openPage();
    host.handle("account_login", () => rejectWith({ code: "not_verified", message: "nicht bestätigt" }));
    await signInWith("  Erika@Example.ORG ", "geheim");
    expect(await screen.findByText("Erika@Example.ORG")).toHaveClass("kv-mono");
    expect(screen.getByText("E-Mail bestätigen")).toBeInTheDocument();
  });

  it("shows other refusals under the fields and keeps the button disabled until both fields are filled", async () => {
    const { host } = openPage();
    host.handle("account_login", () => rejectWith({ code: "credentials_invalid", message: "invalid" }));
    await userEvent.type(await screen.findByLabelText("E-Mail-Adresse"), "a@b.c");
    expect(screen.getByRole("button", { name: "Anmelden" })).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Passwort"), "x");
    await userEvent.click(screen.getByRole("button", { name: "Anmelden" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("E-Mail oder Passwort ist falsch.");
    expect(screen.getByRole("button", { name: "Anmelden" })).toBeEnabled();
  });
});

describe("account page: registration", () => {
  const form = (overrides: Partial<typeof emptyRegistration>) => ({ ...emptyRegistration, ...overrides });
  it.each([
    ["different short passwords", form({ password: "kurz", password2: "anders" }), "Die Passwörter stimmen nicht überein."],
    ["equal passwords of 11 characters", form({ password: "a".repeat(11), password2: "a".repeat(11) }), "Das Passwort braucht mindestens 12 Zeichen."],
    ["terms not ticked", form({ password: "a".repeat(12), password2: "a".repeat(12) }), "Bitte die Nutzungsbedingungen bestätigen."],
    ["all well", form({ password: "a".repeat(12), password2: "a".repeat(12), terms: true }), null],
  ])("%s: %j", (_what, values, problem) => {
    expect(registrationProblem(values)).toBe(problem);
  });

  it("sends a private request without company and a business one with vat_id null when empty", () => {
    const base = { email: "  A@B.de ", password: "p".repeat(12), first_name: " Max", last_name: "M ", phone: "+49 1", terms: true };
    expect(registrationRequest(form(base))).toEqual({
      kind: "private",
      email: "A@B.de",
      password: "p".repeat(12),
      first_name: " Max",
      last_name: "M ",
      phone: "+49 1",
      accepted_terms: true,
    });
    const business = registrationRequest(form({ ...base, kind: "business", company: "ACME", street: "Weg 1", postal_code: "12345", city: "Ort", country: "de" }));
    expect(business.company).toEqual({ name: "ACME", street: "Weg 1", postal_code: "12345", city: "Ort", country: "de", vat_id: null });
    expect((registrationRequest(form({ ...base, kind: "business", vat_id: "DE1" })).company as { vat_id: string }).vat_id).toBe("DE1");
  });

  it("checks locally, sends nothing on a failed check, then registers and verifies the lower-cased address", async () => {
    const { host } = openPage();
    host.respond("account_register", { delivery: { email: "sent", phone: "sent" } });
    await userEvent.click(await screen.findByRole("tab", { name: "Registrieren" }));
    await userEvent.click(screen.getByRole("radio", { name: "Unternehmen" }));
    await userEvent.type(screen.getByLabelText("Firmenname"), "ACME");
    await userEvent.click(screen.getByRole("radio", { name: "Privat" }));
    expect(screen.queryByLabelText("Firmenname")).toBeNull();
    await userEvent.type(screen.getByLabelText("E-Mail-Adresse"), " Max@Example.DE ");
    await userEvent.type(screen.getByLabelText("Passwort (min. 12 Zeichen)"), "langes-passwort");
    await userEvent.type(screen.getByLabelText("Passwort wiederholen"), "langes-passwort");
    await userEvent.click(screen.getByRole("button", { name: /Kostenlos registrieren/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Bitte die Nutzungsbedingungen bestätigen.");
    expect(host.callsOf("account_register")).toEqual([]);
    // switching the kind kept what was typed
    await userEvent.click(screen.getByRole("radio", { name: "Unternehmen" }));
    expect(screen.getByLabelText("Firmenname")).toHaveValue("ACME");
    await userEvent.click(screen.getByRole("radio", { name: "Privat" }));
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(screen.getByRole("button", { name: /Kostenlos registrieren/ }));
    expect(await screen.findByText("max@example.de")).toBeInTheDocument();
    expect(host.callsOf("account_register")[0].request).toMatchObject({ kind: "private", email: "Max@Example.DE" });
    expect(host.callsOf("account_register")[0].request).not.toHaveProperty("company");
  });

  it.each([
    ["the service's refusal", () => rejectWith({ code: "verification_unavailable", message: "x" }), /Bestätigungsversand/],
    ["a reply without delivery", () => ({}), /ohne Zustellstatus/],
  ])("%s stays on the form with its text", async (_what, reply, text) => {
    const { host } = openPage();
    host.handle("account_register", reply);
    await userEvent.click(await screen.findByRole("tab", { name: "Registrieren" }));
    await userEvent.type(screen.getByLabelText("Passwort (min. 12 Zeichen)"), "langes-passwort");
    await userEvent.type(screen.getByLabelText("Passwort wiederholen"), "langes-passwort");
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(screen.getByRole("button", { name: /Kostenlos registrieren/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(screen.getByRole("button", { name: /Kostenlos registrieren/ })).toBeEnabled();
  });
});

describe("account page: verification", () => {
  it.each([
    ["12 34-56", "123456"],
    ["a1b2c3d4e5f6g7", "123456"],
    ["١٢٣ 7", "7"],
    ["", ""],
  ])("code field keeps the digits of %j: %j", (typed, kept) => {
    expect(sixDigits(typed)).toBe(kept);
  });

  async function toVerify() {
    const shell = openPage();
    shell.host.handle("account_login", () => rejectWith({ code: "not_verified", message: "x" }));
    await signInWith("erika@example.org", "geheim");
    await screen.findByText("E-Mail bestätigen");
    return shell;
  }
  const card = (title: string) => screen.getByText(title).closest("section") as HTMLElement;

  it("marks only the confirmed channel, stays while the account is not active, and goes back to the sign-in", async () => {
    const { host } = await toVerify();
    host.respond("account_verify", { email_verified: true, phone_verified: false, status: "pending" });
    const email = within(card("E-Mail bestätigen"));
    await userEvent.type(email.getByLabelText("Sechsstelliger Code"), "12-34 56 78");
    expect(email.getByLabelText("Sechsstelliger Code")).toHaveValue("123456");
    await userEvent.click(email.getByRole("button", { name: "Bestätigen" }));
    expect(await email.findByText("Bestätigt")).toBeInTheDocument();
    expect(host.callsOf("account_verify")).toEqual([{ email: "erika@example.org", channel: "email", code: "123456" }]);
    expect(within(card("Mobilnummer bestätigen")).getByRole("button", { name: "Bestätigen" })).toBeDisabled();
    expect(host.callsOf("account_status")).toHaveLength(1);
    await userEvent.click(screen.getByRole("button", { name: "Zurück zur Anmeldung" }));
    expect(await screen.findByRole("tab", { name: "Anmelden" })).toHaveAttribute("aria-selected", "true");
    expect(host.callsOf("account_status")).toHaveLength(2);
  });

  it("an active reply loads the page; resend reports delivery and failures per channel", async () => {
    const { host, state } = await toVerify();
    host.handle("account_resend", (args) => (args.channel === "email" ? { delivery: "sent" } : { delivery: "failed" }));
    await userEvent.click(within(card("E-Mail bestätigen")).getByRole("button", { name: "Code erneut senden" }));
    await userEvent.click(within(card("Mobilnummer bestätigen")).getByRole("button", { name: "Code erneut senden" }));
    expect(await within(card("E-Mail bestätigen")).findByText("Neuer Code gesendet.")).toBeInTheDocument();
    expect(await within(card("Mobilnummer bestätigen")).findByText("Zustellung fehlgeschlagen. Bitte später erneut versuchen.")).toBeInTheDocument();
    host.handle("account_verify", () => rejectWith({ code: "code_invalid", message: "Code falsch" }));
    const phone = within(card("Mobilnummer bestätigen"));
    await userEvent.type(phone.getByLabelText("Sechsstelliger Code"), "654321");
    await userEvent.click(phone.getByRole("button", { name: "Bestätigen" }));
    expect(await phone.findByText("Code falsch")).toBeInTheDocument();
    host.respond("account_verify", { email_verified: true, phone_verified: true, status: "active" });
    state.status = signedIn();
    await userEvent.click(phone.getByRole("button", { name: "Bestätigen" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Erika Muster" })).toBeInTheDocument();
  });
});

describe("account page: signed in", () => {
  it("shows the account card's facts and badges", async () => {
    openPage(signedIn({ kind: "business", status: "locked", phone: "+49 151 1", organization: { name: "ACME", role: "admin" } }));
    expect(await screen.findByText("Unternehmenskonto")).toBeInTheDocument();
    expect(screen.getByText("locked")).toHaveAttribute("data-tone", "warning");
    expect(screen.getByText("+49 151 1")).toBeInTheDocument();
    expect(screen.getByText("ACME (admin)")).toBeInTheDocument();
  });

  it("a failed logout still loads the page again and shows nothing", async () => {
    const { host, state } = openPage(signedIn());
    host.handle("account_logout", () => {
      state.status = anonymous;
      return rejectWith({ code: "network", message: "Netzwerk weg" });
    });
    await userEvent.click(await screen.findByRole("button", { name: "Überall abmelden" }));
    expect(await screen.findByRole("tab", { name: "Anmelden" })).toBeInTheDocument();
    expect(host.callsOf("account_logout")).toEqual([{ everywhere: true }]);
    expect(screen.queryByText("Netzwerk weg")).toBeNull();
  });

  it("two-factor: the secret stays through a wrong code and goes once enabled; disabling asks for a code", async () => {
    const { host, state } = openPage(signedIn());
    host.respond("account_mfa_setup", { secret_base32: "JBSWY3DPEHPK3PXP", otpauth_url: "otpauth://totp/K?secret=JBSWY3DPEHPK3PXP" });
    host.handle("account_mfa_enable", (args) => {
      if (args.code !== "111111") return rejectWith({ code: "totp_invalid", message: "Code ungültig" });
      state.status = signedIn({ mfa_enabled: true });
      return null;
    });
    await userEvent.click(await screen.findByRole("button", { name: "Einrichten" }));
    expect(await screen.findByText("JBSWY3DPEHPK3PXP")).toBeInTheDocument();
    const field = screen.getByLabelText("Erster Code aus der App");
    await userEvent.type(field, "12345");
    expect(screen.getByRole("button", { name: "Aktivieren" })).toBeDisabled();
    await userEvent.type(field, "6");
    await userEvent.click(screen.getByRole("button", { name: "Aktivieren" }));
    expect(await screen.findByText("Code ungültig")).toBeInTheDocument();
    expect(screen.getByText("JBSWY3DPEHPK3PXP")).toBeInTheDocument();
    expect(field).toHaveValue("123456");
    await userEvent.clear(field);
    await userEvent.type(field, "111111");
    await userEvent.click(screen.getByRole("button", { name: "Aktivieren" }));
    expect(await screen.findByText("Zwei-Faktor ist aktiv.")).toBeInTheDocument();
    expect(await screen.findByLabelText("Aktueller Code zum Deaktivieren")).toHaveValue("");
    expect(screen.queryByText("JBSWY3DPEHPK3PXP")).toBeNull();
    expect(screen.getByText("Aktiv")).toHaveAttribute("data-tone", "accent");
    expect(screen.getByRole("button", { name: "Deaktivieren" })).toBeDisabled();
  });
});
