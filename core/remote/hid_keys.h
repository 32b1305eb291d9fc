#pragma once
// Keys of the HID keyboard page (0x07) that remote input may press, as Linux
// input (evdev) key codes: the physical key positions, independent of the
// keyboard layout. X keycodes are these codes plus 8.

#include <cstdint>

namespace kestavon::remote {

inline constexpr std::uint32_t HID_USAGE_MIN = 1;
inline constexpr std::uint32_t HID_USAGE_MAX = 231;

// The evdev code for a usage, or 0 when the usage has no key here. The right
// modifier usages (228-231) give the right-hand keys: the layout decides what
// they do (right Alt is AltGr on ISO layouts).
std::uint16_t evdev_code_for_hid(std::uint32_t usage);

}  // namespace kestavon::remote
