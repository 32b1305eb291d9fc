// Any text typed or pasted as a device ID, or sent as one by a peer: what
// parses must print and parse back to the same ID.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/device_id.h"

namespace {

void one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto id = kestavon::identity::parse_device_id(text);
    if (!id) return;
    auto again = kestavon::identity::parse_device_id(kestavon::identity::format_device_id(*id));
    if (!again || *again != *id) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}
