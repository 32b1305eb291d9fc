import { euro, germanDate } from "../../format";

export interface Donation {
  status: string;
  amount_cents: number;
  interval: string;
  started_at?: string | null;
}

export const donationAmounts = [300, 500, 1000, 2500] as const;
export const donationIntervals = [
  { value: "month", label: "monatlich" },
  { value: "year", label: "jährlich" },
] as const;
export type DonationInterval = (typeof donationIntervals)[number]["value"];

// The subscription the card speaks of: the first that runs or waits for its
// payment.
export function currentDonation(list: Donation[] | null): Donation | null {
  return list?.find((donation) => donation.status === "active" || donation.status === "past_due") ?? null;
}

export function donationBadge(donation: Donation): string {
  return `${euro(donation.amount_cents)} / ${donation.interval === "year" ? "Jahr" : "Monat"}`;
}

export function donationThanks(donation: Donation): string {
  const since =
    typeof donation.started_at === "string" && donation.started_at !== "" ? germanDate(donation.started_at) : "kurzem";
  const state = donation.status === "past_due" ? ", die letzte Zahlung ist offen." : ".";
  return `Danke! Dein Abo läuft seit ${since}${state} Kündigen oder Zahlungsmittel ändern geht jederzeit im Kundenportal.`;
}

export function checkoutLabel(amountCents: number, interval: DonationInterval): string {
  const label = donationIntervals.find((choice) => choice.value === interval)?.label ?? "";
  return `${euro(amountCents)} ${label} unterstützen`;
}
