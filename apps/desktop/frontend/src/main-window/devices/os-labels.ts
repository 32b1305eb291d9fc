const labels: Record<number, string> = { 1: "Windows", 2: "Linux", 3: "macOS", 4: "iOS", 5: "Android" };

export function osLabel(os: number): string {
  return labels[os] ?? "Unbekanntes System";
}
