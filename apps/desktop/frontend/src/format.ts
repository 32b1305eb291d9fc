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
