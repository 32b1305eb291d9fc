#pragma once
// The application's built-in configuration: constants of the build.

#include <string_view>

namespace kestavon::desktop::context {

inline constexpr std::string_view kProductName = "KESTAVON";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "de.tarnquill.kestavon";
inline constexpr std::string_view kDescription = "KESTAVON Desktop";

// Pages are served from this origin only; the bridge answers no other.
inline constexpr std::string_view kScheme = "kestavon";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "kestavon://app";

struct WindowConfig {
    std::string_view label;
    std::string_view page;
    int width, height, min_width, min_height;
};
inline constexpr WindowConfig kMainWindow{"main", "index.html", 1280, 800, 960, 600};
// Red 5, green 6, blue 10: the page's dark canvas, shown before it paints.
inline constexpr unsigned kBackgroundRgb = 0x05060a;

// Every document carries this policy, extended by the script hashes of the
// build and by the frame channel's loopback socket.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
inline constexpr std::string_view kFrameChannelConnect = "connect-src 'self' ws://127.0.0.1:*";

}  // namespace kestavon::desktop::context
