// Device IDs in the groups of three the user reads them in.

export function digitGroups(text: string): string[] {
  const digits = text.replace(/\D/g, "");
  if (digits === "") return [text];
  const groups: string[] = [];
  for (let i = 0; i < digits.length; i += 3) groups.push(digits.slice(i, i + 3));
  return groups;
}

// A space after every third digit that another digit follows.
export function spacedId(id: number | string): string {
  return String(id).replace(/(\d{3})(?=\d)/g, "$1 ");
}

// What the device-ID field keeps of any input: its first nine digits, grouped.
export function normaliseDeviceIdInput(text: string): string {
  const digits = text.replace(/\D/g, "").slice(0, 9);
  return spacedId(digits);
}

export function timeOfDay(ms: number): string {
  const date = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// Length as the page counts text: UTF-16 code units.
export function textLength(text: string): number {
  return text.length;
}

const euroFormat = new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" });

// An amount in cents as the German reader writes euros: "5,00 €".
export function euro(cents: number): string {
  return euroFormat.format(cents / 100);
}

function parsedDate(text: unknown): Date | null {
  if (typeof text !== "string" || text === "") return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

// A service's date-time text as a German date ("05.03.2026"); text that is no
// date is shown as it came.
export function germanDate(text: unknown): string {
  const date = parsedDate(text);
  return date ? date.toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit", year: "numeric" }) : String(text ?? "");
}

// The same with the time of day: "05.03.2026, 14:07".
export function germanDateTime(text: unknown): string {
  const date = parsedDate(text);
  return date
    ? date.toLocaleString("de-DE", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" })
    : String(text ?? "");
}

// What a six-digit code field keeps of any input: its first six digits.
export function sixDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 6);
}

// The marker beside a name or device ID that only the peer vouches for.
export const UNCONFIRMED = "(nicht bestätigt)";

// A peer's name as shown where it may be only the peer's claim.
export function claimedName(name: string, confirmed: boolean | undefined): string {
  return confirmed === false ? `${name} ${UNCONFIRMED}` : name;
}
