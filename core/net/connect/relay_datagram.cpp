/*
 * Builds and parses the two datagrams of a relay binding, each the magic followed by a protobuf
 * body. The encoders measure the body, allocate magic plus body once and serialise behind the
 * magic. The decoders check the magic first, which also guarantees that cutting it off stays
 * within the datagram.
 */
#include "net/connect/relay_datagram.h"

#include <algorithm>
#include <cstring>

namespace kestavon::net {

bool has_relay_magic(std::span<const std::uint8_t> datagram) {
    // Without the size check std::equal could read past the end of a datagram shorter than the
    // magic.
    return datagram.size() >= RELAY_MAGIC.size() &&
           std::equal(RELAY_MAGIC.begin(), RELAY_MAGIC.end(), datagram.begin());
}

rt::Result<std::vector<std::uint8_t>, NetError> encode_bind_request(const protocol::RelayToken& token,
                                                                    RelayRole role) {
    RelayBind bind;
    *bind.mutable_token() = token;
    bind.set_role(role);
    const std::size_t len = bind.ByteSizeLong();
    // The limit covers the body alone: 1200 bytes pass and make a datagram of 1204, 1201 are
    // refused.
    if (len > MAX_RELAY_BIND_LEN) return rt::err(NetError::frame(FrameError::too_large(len)));
    std::vector<std::uint8_t> out(RELAY_MAGIC.size() + len);
    std::memcpy(out.data(), RELAY_MAGIC.data(), RELAY_MAGIC.size());
    // Relies on the sizes cached by ByteSizeLong above, so bind must not change between the two
    // calls.
    bind.SerializeWithCachedSizesToArray(out.data() + RELAY_MAGIC.size());
    return out;
}

std::optional<RelayBound> decode_bind_reply(std::span<const std::uint8_t> datagram) {
    if (!has_relay_magic(datagram)) return std::nullopt;
    auto reply = protocol::decode<RelayBound>(datagram.subspan(RELAY_MAGIC.size()));
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

rt::Result<RelayBind, protocol::DecodeError> decode_bind_request(std::span<const std::uint8_t> datagram) {
    if (!has_relay_magic(datagram)) return rt::err(protocol::DecodeError("missing magic"));
    return protocol::decode<RelayBind>(datagram.subspan(RELAY_MAGIC.size()));
}

std::vector<std::uint8_t> encode_bind_reply(bool ok, const std::string& detail) {
    RelayBound reply;
    reply.set_ok(ok);
    reply.set_detail(detail);
    const std::size_t len = reply.ByteSizeLong();
    std::vector<std::uint8_t> out(RELAY_MAGIC.size() + len);
    std::memcpy(out.data(), RELAY_MAGIC.data(), RELAY_MAGIC.size());
    reply.SerializeWithCachedSizesToArray(out.data() + RELAY_MAGIC.size());
    return out;
}

}  // namespace kestavon::net
