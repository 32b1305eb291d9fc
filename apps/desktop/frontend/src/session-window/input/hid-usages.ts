// Physical key positions (the DOM's `code`, independent of the layout) to USB
// HID usages of the Keyboard/Keypad page. The keypad's Enter sends the main
// Enter's usage; the keypad's digits and operators are not mapped.
function table(): Record<string, number> {
  const usages: Record<string, number> = {};
  for (let i = 0; i < 26; i++) usages[`Key${String.fromCharCode(65 + i)}`] = 4 + i;
  for (let i = 1; i <= 9; i++) usages[`Digit${i}`] = 29 + i;
  usages.Digit0 = 39;
  for (let i = 1; i <= 12; i++) usages[`F${i}`] = 57 + i;
  Object.assign(usages, {
    Enter: 40,
    NumpadEnter: 40,
    Escape: 41,
    Backspace: 42,
    Tab: 43,
    Space: 44,
    Minus: 45,
    Equal: 46,
    BracketLeft: 47,
    BracketRight: 48,
    Backslash: 49,
    Semicolon: 51,
    Quote: 52,
    Backquote: 53,
    Comma: 54,
    Period: 55,
    Slash: 56,
    CapsLock: 57,
    PrintScreen: 70,
    Insert: 73,
    Home: 74,
    PageUp: 75,
    Delete: 76,
    End: 77,
    PageDown: 78,
    ArrowRight: 79,
    ArrowLeft: 80,
    ArrowDown: 81,
    ArrowUp: 82,
    IntlBackslash: 100,
    ControlLeft: 224,
    ShiftLeft: 225,
    AltLeft: 226,
    MetaLeft: 227,
    ControlRight: 228,
    ShiftRight: 229,
    AltRight: 230,
    MetaRight: 231,
  });
  return usages;
}

export const HID_USAGES: Readonly<Record<string, number>> = Object.freeze(table());

export function hidUsageFor(code: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(HID_USAGES, code) ? HID_USAGES[code] : undefined;
}
