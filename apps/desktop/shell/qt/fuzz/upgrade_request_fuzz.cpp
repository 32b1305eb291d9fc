// Any bytes a local process sends as the head of a frame-channel connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/qt/upgrade_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t length = kestavon::desktop::qt::upgrade_head_length(bytes);
    auto head = length == std::string_view::npos ? bytes : bytes.substr(0, length);
    auto parsed = kestavon::desktop::qt::parse_upgrade_head(head);
    if (parsed && (parsed->target.empty() || parsed->target[0] != '/')) __builtin_trap();
    return 0;
}
