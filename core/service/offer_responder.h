#pragma once
// The controlled side of a connection the rendezvous server arranges. The
// rendezvous loop puts every PeerOffer pushed to this device into a queue;
// the responder answers each one in a task of its own: it waits for the
// initiator's key (the accept side hands it the connection that presents
// it), dials the initiator's addresses at the agreed instant so that this
// device's NAT lets the initiator's packets in, accepts a relayed connection
// from the initiator when the offer names a relay, and gives up after
// Timings::offer_wait.
//
// Only the initiator's own dial becomes the session: the connections this
// device's dials produce are released at once, and the initiator closes the
// ones that reach it as probes.

#include <asio/awaitable.hpp>

#include <cstddef>

#include "protocol/messages.h"
#include "runtime/channel.h"
#include "service/core.h"

namespace kestavon::core {

inline constexpr std::size_t kOfferQueueCapacity = 8;

// Answers the offers of one rendezvous cycle in the order they leave the
// queue, without waiting for any answer; ends when the queue is closed and
// empty. Each answer takes a place among the answered offers (see
// answered_offers.h), which ends it when it makes room for a newcomer and
// at shutdown; the end of the cycle does not.
asio::awaitable<void> run_offer_queue(Core core, rt::Receiver<protocol::PeerOffer> offers);

// One offer, as above. An offer without a 32-byte peer key is ignored without
// a message; a later offer for the same key takes over the waiter (and its
// place: run_offer_queue ends this answer then).
asio::awaitable<void> answer_peer_offer(Core core, protocol::PeerOffer offer);

}  // namespace kestavon::core
