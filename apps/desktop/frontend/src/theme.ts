export type ThemeChoice = "system" | "light" | "dark";

export const THEME_KEY = "kestavon.theme";

// The stored choice as the settings page shows it: anything but "light" and
// "system", a missing value or an unreadable storage, counts as dark.
export function readThemeChoice(storage: Pick<Storage, "getItem"> | undefined = safeLocalStorage()): ThemeChoice {
  try {
    const value = storage?.getItem(THEME_KEY);
    return value === "light" || value === "system" ? value : "dark";
  } catch {
    return "dark";
  }
}

export function applyThemeChoice(choice: ThemeChoice, root: HTMLElement = document.documentElement) {
  if (choice === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", choice);
}

export function storeThemeChoice(choice: ThemeChoice, storage: Pick<Storage, "setItem"> | undefined = safeLocalStorage()) {
  try {
    storage?.setItem(THEME_KEY, choice);
  } catch {
    // the choice still applies to this page
  }
}

function safeLocalStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
