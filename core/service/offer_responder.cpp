#include "service/offer_responder.h"

#include <algorithm>
#include <chrono>

#include "net/base/socket_addr_text.h"
#include "net/connect/punch.h"
#include "net/connect/relay_client.h"
#include "runtime/logging.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_state.h"
#include "service/incoming.h"
#include "service/log_target.h"
#include "service/punch_time.h"
#include "service/session_opening.h"

namespace kestavon::core {
namespace {

// The place is held until the answer has ended, or its task was aborted.
asio::awaitable<void> answer_in_place(Core core, protocol::PeerOffer offer,
                                      [[maybe_unused]] AnsweredOffers::Place place) {
    co_await answer_peer_offer(std::move(core), std::move(offer));
}

// Who asked, as far as the server tells: the key, and the address the server
// saw it at (its first server-reflexive address, which the asker cannot
// choose, unlike the LAN addresses it states).
AnsweredOffers::Asker asker_of(CoreInner& core, const protocol::PeerOffer& offer,
                               const identity::PublicKey& key) {
    AnsweredOffers::Asker asker;
    asker.key = key;
    for (const auto& text : offer.reflexive_addrs()) {
        if (auto seen = net::parse_socket_addr(text)) {
            asker.address = seen->address().to_string();
            break;
        }
    }
    asker.on_record = core.key_on_record(key);
    return asker;
}

}  // namespace

asio::awaitable<void> run_offer_queue(Core core, rt::Receiver<protocol::PeerOffer> offers) {
    for (;;) {
        auto offer = co_await offers.receive();
        if (!offer) co_return;
        const auto key = offered_key(*offer);
        if (!key) continue;  // ignored without a message, and it takes no place
        auto place = core->answered_offers->take(asker_of(core.inner(), *offer, *key));
        if (!place) continue;
        const auto ticket = place->ticket();
        auto answer = rt::spawn(
            core->executor,
            [core, o = std::move(*offer), p = std::move(*place)]() mutable {
                return answer_in_place(core, std::move(o), std::move(p));
            },
            "answer_peer_offer");
        core->answered_offers->run(ticket, std::move(answer));
    }
}

asio::awaitable<void> answer_peer_offer(Core core, protocol::PeerOffer offer) {
    const auto key = offered_key(offer);
    if (!key) co_return;
    const protocol::DeviceInfo peer = offer.has_peer() ? offer.peer() : protocol::DeviceInfo{};
    // The server ties an ID to the key that registered it, so its offer
    // vouches for the pair; the LAN route checks announcements against it.
    if (peer.has_id()) remember_vouched_key(core, peer.id().value(), *key, KeySource::Offer);

    auto [waiter, arrival] = rt::oneshot<net::PeerConnection>();
    {
        auto waiters = co_await core->offer_waiters.lock();
        // Answers that made room for others leave their waiters behind:
        // their receiving ends are gone.
        std::erase_if(*waiters, [](const auto& entry) { return entry.second.is_closed(); });
        // An earlier offer's waiter is released here: that offer's wait ends.
        (*waiters).insert_or_assign(*key, std::move(waiter));
    }

    const auto& timings = core->timings();
    auto candidates = offer_candidates(offer, core->endpoint->local_address(), timings.offer_candidates);
    std::optional<std::uint64_t> punch_at;
    if (offer.has_punch_at()) punch_at = offer.punch_at().unix_millis();
    co_await sleep_until_unix_ms(punch_at, timings.punch_ahead_limit);
    net::punch_responder(core->executor, std::move(candidates), timings.net.punch_race, core->endpoint, *key);

    std::optional<rt::ScopedTask<void>> relay;
    if (offer.has_relay()) {
        net::RelayedConnectionHandler hand_over = [core](net::PeerConnection c) -> asio::awaitable<void> {
            co_await handle_incoming_connection(core.inner(), std::move(c));
        };
        relay.emplace(rt::spawn(
            core->executor,
            [device_key = core->endpoint->device_key(), token = offer.relay(), expected = *key,
             net_timings = timings.net, hand_over = std::move(hand_over)]() mutable {
                return net::relay_accept_task(device_key, std::move(token), expected, net_timings,
                                              std::move(hand_over));
            },
            "relay_accept"));
    }

    auto arrived = co_await rt::with_timeout(timings.offer_wait, arrival.receive());
    std::optional<net::PeerConnection> connection;
    if (arrived && *arrived) connection = std::move(**arrived);
    if (!connection) {
        // The accept side hands connections over under the same lock: past
        // this point the waiter has either been handed its connection (taken
        // here) or it is removed, never both.
        auto waiters = co_await core->offer_waiters.lock();
        arrival.close();
        if (auto late = arrival.try_receive(); late && *late) {
            connection = std::move(**late);
        } else if (auto it = waiters->find(*key); it != waiters->end() && it->second.is_closed()) {
            // Ours: a later offer's waiter would still have its receiver.
            waiters->erase(it);
        }
    }
    relay.reset();
    if (!connection) {
        rt::logger(kCoreLog)->info("Initiator hat uns nicht erreicht peer={}", peer.name());
        co_return;
    }
    co_await register_incoming_session(core, std::move(*connection), peer, PeerSource::Offer);
}

}  // namespace kestavon::core
