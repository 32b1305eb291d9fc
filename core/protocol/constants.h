#pragma once
// Fixed values this program puts on the wire.

#include <array>
#include <cstdint>
#include <string_view>

namespace kestavon::protocol {

inline constexpr std::uint32_t PROTOCOL_MAJOR = 1;
inline constexpr std::uint32_t PROTOCOL_MINOR = 0;
inline constexpr std::string_view CORE_VERSION = "0.1.0";

// Operating-system codes of DeviceInfo.os and the registration messages.
inline constexpr std::int32_t OS_WINDOWS = 1;
inline constexpr std::int32_t OS_LINUX = 2;
inline constexpr std::int32_t OWN_OS = OS_LINUX;

inline constexpr std::array<std::string_view, 2> CAPABILITIES = {"h264", "multi-monitor"};

// FrameHeader.codec.
inline constexpr std::int32_t CODEC_H264 = 1;

}  // namespace kestavon::protocol
