#include "remote/hid_keys.h"

#include <array>

namespace kestavon::remote {
namespace {

// Linux input event codes (linux/input-event-codes.h), written out so the
// table does not depend on kernel headers.
// clang-format off
enum : std::uint16_t {
    KEY_ESC = 1, KEY_1 = 2, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0,
    KEY_MINUS = 12, KEY_EQUAL = 13, KEY_BACKSPACE = 14, KEY_TAB = 15,
    KEY_Q = 16, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P,
    KEY_LEFTBRACE = 26, KEY_RIGHTBRACE = 27, KEY_ENTER = 28, KEY_LEFTCTRL = 29,
    KEY_A = 30, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L,
    KEY_SEMICOLON = 39, KEY_APOSTROPHE = 40, KEY_GRAVE = 41, KEY_LEFTSHIFT = 42, KEY_BACKSLASH = 43,
    KEY_Z = 44, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M,
    KEY_COMMA = 51, KEY_DOT = 52, KEY_SLASH = 53, KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56, KEY_SPACE = 57, KEY_CAPSLOCK = 58,
    KEY_F1 = 59, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10,
    KEY_102ND = 86, KEY_F11 = 87, KEY_F12 = 88, KEY_RIGHTCTRL = 97, KEY_SYSRQ = 99, KEY_RIGHTALT = 100,
    KEY_HOME = 102, KEY_UP = 103, KEY_PAGEUP = 104, KEY_LEFT = 105, KEY_RIGHT = 106, KEY_END = 107,
    KEY_DOWN = 108, KEY_PAGEDOWN = 109, KEY_INSERT = 110, KEY_DELETE = 111, KEY_LEFTMETA = 125,
    KEY_RIGHTMETA = 126,
};
// clang-format on

constexpr std::array<std::uint16_t, HID_USAGE_MAX + 1> make_table() {
    std::array<std::uint16_t, HID_USAGE_MAX + 1> t{};
    constexpr std::uint16_t letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                           KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                           KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) t[4 + i] = letters[i];
    for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<std::uint16_t>(KEY_1 + i);
    t[39] = KEY_0;
    t[40] = KEY_ENTER;
    t[41] = KEY_ESC;
    t[42] = KEY_BACKSPACE;
    t[43] = KEY_TAB;
    t[44] = KEY_SPACE;
    t[45] = KEY_MINUS;
    t[46] = KEY_EQUAL;
    t[47] = KEY_LEFTBRACE;
    t[48] = KEY_RIGHTBRACE;
    t[49] = KEY_BACKSLASH;
    // 50 (the non-US hash key) has no key.
    t[51] = KEY_SEMICOLON;
    t[52] = KEY_APOSTROPHE;
    t[53] = KEY_GRAVE;
    t[54] = KEY_COMMA;
    t[55] = KEY_DOT;
    t[56] = KEY_SLASH;
    t[57] = KEY_CAPSLOCK;
    for (int i = 0; i < 10; ++i) t[58 + i] = static_cast<std::uint16_t>(KEY_F1 + i);
    t[68] = KEY_F11;
    t[69] = KEY_F12;
    t[70] = KEY_SYSRQ;  // PrintScreen
    // 71 ScrollLock and 72 Pause have no key.
    t[73] = KEY_INSERT;
    t[74] = KEY_HOME;
    t[75] = KEY_PAGEUP;
    t[76] = KEY_DELETE;
    t[77] = KEY_END;
    t[78] = KEY_PAGEDOWN;
    t[79] = KEY_RIGHT;
    t[80] = KEY_LEFT;
    t[81] = KEY_DOWN;
    t[82] = KEY_UP;
    // The keypad (83..99) and 101..223 have no key.
    t[100] = KEY_102ND;  // the key between left Shift and Z ("<" on ISO layouts)
    t[224] = KEY_LEFTCTRL;
    t[225] = KEY_LEFTSHIFT;
    t[226] = KEY_LEFTALT;
    t[227] = KEY_LEFTMETA;
    // The right-hand modifiers stay right-hand keys: on ISO layouts right Alt
    // is AltGr (the third level: "@", "€", "{" on a German keyboard), which
    // left Alt is not.
    t[228] = KEY_RIGHTCTRL;
    t[229] = KEY_RIGHTSHIFT;
    t[230] = KEY_RIGHTALT;
    t[231] = KEY_RIGHTMETA;
    return t;
}

constexpr auto TABLE = make_table();

}  // namespace

std::uint16_t evdev_code_for_hid(std::uint32_t usage) {
    return usage <= HID_USAGE_MAX ? TABLE[usage] : 0;
}

}  // namespace kestavon::remote
