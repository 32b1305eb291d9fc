// Any bytes a peer, the rendezvous server or a relay sends as one of the
// top-level messages, through the strict decoder. The first byte picks the
// message. Whatever passes validation must parse; what decodes must survive
// protobuf's encoding, decode again to the same message, and encode again to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/decode.h"
#include "protocol/messages.h"

namespace {

template <class M>
void decode_and_round_trip(std::span<const std::uint8_t> bytes) {
    const bool valid = kestavon::protocol::validate(*M::descriptor(), bytes, nullptr).ok();
    auto first = kestavon::protocol::decode<M>(bytes);
    if (valid != first.ok()) __builtin_trap();
    if (!first) return;
    const auto encoded = kestavon::protocol::encode(*first);
    auto second = kestavon::protocol::decode<M>(encoded);
    if (!second || second->SerializeAsString() != first->SerializeAsString()) __builtin_trap();
    if (kestavon::protocol::encode(*second) != encoded) __builtin_trap();
}

void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: decode_and_round_trip<kestavon::protocol::ControlMessage>(bytes); break;
        case 1: decode_and_round_trip<kestavon::protocol::RendezvousMessage>(bytes); break;
        default: decode_and_round_trip<kestavon::protocol::FrameHeader>(bytes); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}
