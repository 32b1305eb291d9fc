import type { Settings } from "../../client/types";

export const emptySettings: Settings = {
  device_name: null,
  rendezvous_addr: null,
  rendezvous_key_hex: null,
  start_minimized: false,
  stun_server: null,
  api_url: null,
};

export type TextSetting = "device_name" | "rendezvous_addr" | "rendezvous_key_hex" | "stun_server" | "api_url";

// Name and address keep what was typed; key, account API and STUN server
// lose surrounding white space at every keystroke. An empty field is null.
const trimmed: Record<TextSetting, boolean> = {
  device_name: false,
  rendezvous_addr: false,
  rendezvous_key_hex: true,
  api_url: true,
  stun_server: true,
};

export function storedValue(field: TextSetting, typed: string): string | null {
  const value = trimmed[field] ? typed.trim() : typed;
  return value === "" ? null : value;
}
