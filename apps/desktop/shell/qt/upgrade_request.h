#pragma once
// The head of a WebSocket upgrade request, as far as the frame channel looks
// at it before handing the connection to the WebSocket layer: the request
// target and the Origin header. Fed by any local process, so it is strict.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace kestavon::desktop::qt {

inline constexpr std::size_t kMaxUpgradeHead = 8192;

struct UpgradeRequest {
    std::string target;  // "/<token>"
    std::string origin;  // empty when the header is absent
};

enum class UpgradeRefusal {
    Malformed,     // not "GET <target> HTTP/1.1" with well-formed header lines
    RepeatedOrigin,
};

// Where the head ends (just past the blank line), or npos while incomplete.
std::size_t upgrade_head_length(std::string_view buffered);

// `head` as upgrade_head_length() delimits it.
rt::Result<UpgradeRequest, UpgradeRefusal> parse_upgrade_head(std::string_view head);

}  // namespace kestavon::desktop::qt
