#pragma once
// What both sides of an offer need: the peer's key, waiting for the agreed
// punch instant, and the peer's candidate addresses from the offer's texts.

#include <google/protobuf/repeated_ptr_field.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "identity/public_key.h"
#include "protocol/messages.h"

namespace kestavon::core {

// The offer's Ed25519 key; none when it is missing or not 32 bytes long.
std::optional<identity::PublicKey> offered_key(const protocol::PeerOffer& offer);

// How long to wait from `now_unix_ms` until `instant`: none when the instant
// is absent, not later than now, or more than `max_ahead` ahead. Computed in
// unsigned arithmetic, so an instant in the past gives a huge difference and
// no wait.
std::optional<std::chrono::milliseconds> punch_wait(std::optional<std::uint64_t> instant,
                                                    std::uint64_t now_unix_ms,
                                                    std::chrono::milliseconds max_ahead);

// Sleeps on the runtime's timer for punch_wait(instant, the wall clock now,
// max_ahead), if any.
asio::awaitable<void> sleep_until_unix_ms(std::optional<std::uint64_t> instant,
                                          std::chrono::milliseconds max_ahead);

// Every text of `first`, then of `second`, that is a socket address literal
// ("a.b.c.d:port", "[v6]:port"); other texts, host names included, are
// skipped. An address equal to the one right before it is dropped; equal
// addresses that are not neighbours both stay.
std::vector<asio::ip::udp::endpoint> parse_socket_addrs(
    const google::protobuf::RepeatedPtrField<std::string>& first,
    const google::protobuf::RepeatedPtrField<std::string>& second);

// The addresses of an offer that a device dials, at most `cap` of them: the
// peer's server-reflexive addresses first (where the NAT in front of it
// answers), then its LAN addresses. Only addresses the endpoint bound at
// `local` can dial are kept (its address family, a port, not unspecified,
// multicast or broadcast), each once wherever it stands. The texts come from
// whoever asked the server, so their number says nothing about the dials.
std::vector<asio::ip::udp::endpoint> offer_candidates(const protocol::PeerOffer& offer,
                                                      const asio::ip::udp::endpoint& local, std::size_t cap);

}  // namespace kestavon::core
