#pragma once
// The hole-punching race: dial every candidate address of a peer at once from
// one endpoint, keep the first connection that proves the expected key, and
// cancel the rest. Because every attempt leaves from the endpoint's one UDP
// port, two devices racing towards each other at the same moment open their
// NATs for each other's packets.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "identity/public_key.h"
#include "net/quic/endpoint.h"
#include "net/base/net_error.h"
#include "net/connect/peer_connection.h"
#include "runtime/result.h"

namespace kestavon::net {

inline constexpr const char* kPunchLogTarget = "kestavon_networking::punch";

// A candidate whose dial failed, with the dial's error unchanged.
struct CandidateFailure {
    asio::ip::udp::endpoint addr;
    NetError error;
};

// One candidate attempt: exactly one dial to `addr` with `expected` pinned,
// no retry and no time limit of its own (the race bounds it).
asio::awaitable<rt::Result<PeerConnection, CandidateFailure>> probe_candidate(
    asio::ip::udp::endpoint addr, std::shared_ptr<DeviceEndpoint> endpoint, identity::PublicKey expected);

// Dials every candidate in parallel (one task each, in list order,
// duplicates included) and returns the first connection collected; none at
// once for an empty list, as soon as every candidate has failed, or when
// `timeout` (counted once every task has started) has passed. Whatever is
// still dialling when the race ends, or when its caller stops awaiting it, is
// cancelled; a second connection that was never collected is released, which
// closes it. Failed candidates are logged at DEBUG ("Kandidat fehlgeschlagen").
asio::awaitable<std::optional<PeerConnection>> race_candidates(
    std::vector<asio::ip::udp::endpoint> candidates, std::chrono::milliseconds timeout,
    std::shared_ptr<DeviceEndpoint> endpoint, identity::PublicKey expected);

// The controlled side of an offer: runs the race in a detached task on `ex`
// and returns at once. Its dials only open this device's NAT; a connection
// the race yields is released at once, which closes it (code 0, no reason).
void punch_responder(const asio::any_io_executor& ex, std::vector<asio::ip::udp::endpoint> candidates,
                     std::chrono::milliseconds timeout, std::shared_ptr<DeviceEndpoint> endpoint,
                     identity::PublicKey expected);

}  // namespace kestavon::net
