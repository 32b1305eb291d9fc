#pragma once
// The two datagrams of a relay binding: the bind request (magic, then
// RelayBind) and the relay's reply (magic, then RelayBound). Both directions
// are here because the test relay speaks the other side of the same format.
// Nothing here touches a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/base/net_error.h"
#include "net/connect/relay.pb.h"
#include "protocol/decode.h"
#include "protocol/messages.h"
#include "runtime/result.h"

namespace kestavon::net {

// 00 4B 56 52 ("\0KVR") ahead of both datagrams. QUIC packets never start
// with a zero byte (their fixed bit is set), so the two cannot be confused.
inline constexpr std::array<std::uint8_t, 4> RELAY_MAGIC = {0x00, 0x4B, 0x56, 0x52};
// Largest RelayBind body; the magic comes on top.
inline constexpr std::size_t MAX_RELAY_BIND_LEN = 1200;
// A reply, magic included, fits in this many bytes.
inline constexpr std::size_t RELAY_REPLY_BUF = 512;

// True when `datagram` starts with the magic.
bool has_relay_magic(std::span<const std::uint8_t> datagram);

// The bind request for `token` in `role`: magic and the RelayBind encoding,
// the token as decoded (unknown fields are not carried over). Frame TooLarge
// with the body length when the body exceeds MAX_RELAY_BIND_LEN.
rt::Result<std::vector<std::uint8_t>, NetError> encode_bind_request(const protocol::RelayToken& token,
                                                                    RelayRole role);

// The relay's reply in `datagram`, or none when it is no reply: shorter than
// the magic, another magic, or a body that does not decode. The magic alone
// decodes as a refusal with an empty detail.
std::optional<RelayBound> decode_bind_reply(std::span<const std::uint8_t> datagram);

// --- the relay's side ---

// The RelayBind in a datagram that starts with the magic.
rt::Result<RelayBind, protocol::DecodeError> decode_bind_request(std::span<const std::uint8_t> datagram);
// Magic and RelayBound {ok, detail}.
std::vector<std::uint8_t> encode_bind_reply(bool ok, const std::string& detail);

}  // namespace kestavon::net
