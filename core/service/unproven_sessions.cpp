/*
 * Admits incoming sessions to a bounded set of places and calls back the holders that a newcomer
 * displaces. take() derives a group and a pool from the peer, gets a ticket from places_ and wraps
 * it in a Slot, whose release leads to give_back(). places_ and on_evicted_ are keyed by the same
 * ticket and change together under mutex_.
 */
#include "service/unproven_sessions.h"

#include <string>
#include <vector>

#include "runtime/hex.h"
#include "runtime/logging.h"
#include "service/log_target.h"

namespace kestavon::core {
namespace {

using Pool = rt::ContestedPlaces::Pool;
using Cause = rt::ContestedPlaces::Cause;

// The whole key: each relayed peer, and each key on record, a group of its own.
std::string key_group(const identity::PublicKey& key) {
    return "key " + rt::hex_lower(std::span<const std::uint8_t>(key.data(), key.size()));
}

// Whom a session counts towards.
std::string group_of(const UnprovenSessions::Peer& peer) {
    // A key on record is grouped by key even when connected directly, so two such devices behind
    // one address do not use up each other's per_address share.
    if (peer.on_record || peer.relayed) return key_group(peer.key);
    return "addr " + peer.address.to_string();
}

const char* why(Cause cause) {
    return cause == Cause::GroupFull ? "zu viele von derselben Adresse oder demselben Schlüssel"
                                     : "zu viele insgesamt";
}

}  // namespace

UnprovenSessions::UnprovenSessions(Limits limits)
    : places_({limits.per_address, limits.total, limits.known}) {}

std::optional<UnprovenSessions::Slot> UnprovenSessions::take(const Peer& peer,
                                                             std::function<void()> make_room) {
    // Filled under the lock but run after it: a callback that releases its own Slot enters
    // give_back(), which locks the non-recursive mutex_ again.
    std::vector<std::function<void()>> evicted;
    std::optional<rt::ContestedPlaces::Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        auto admitted = places_.admit("", group_of(peer), peer.on_record ? Pool::Known : Pool::Strangers);
        ticket = admitted.ticket;
        for (const auto& e : admitted.evicted) {
            if (e.first)
                rt::logger(kCoreLog)->info("Unbestätigte Sitzung verdrängt: {} von={}", why(e.cause),
                                           e.group);
            // No entry exists for a holder that passed an empty make_room; it loses its place
            // without a call.
            if (auto it = on_evicted_.find(e.ticket); it != on_evicted_.end()) {
                evicted.push_back(std::move(it->second));
                on_evicted_.erase(it);
            }
        }
        if (ticket && make_room) on_evicted_.emplace(*ticket, std::move(make_room));
    }
    for (auto& f : evicted) f();
    if (!ticket) return std::nullopt;
    return Slot(shared_from_this(), *ticket);
}

void UnprovenSessions::give_back(rt::ContestedPlaces::Ticket ticket) {
    std::function<void()> released;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    places_.release(ticket);
    // For a session that was displaced earlier, take() has already removed the entry, so its later
    // release finds nothing here.
    if (auto it = on_evicted_.find(ticket); it != on_evicted_.end()) {
        released = std::move(it->second);
        on_evicted_.erase(it);
    }
}

std::size_t UnprovenSessions::total() const {
    std::lock_guard lock(mutex_);
    return places_.held(Pool::Strangers) + places_.held(Pool::Known);
}

std::size_t UnprovenSessions::on_record() const {
    std::lock_guard lock(mutex_);
    return places_.held(Pool::Known);
}

bool UnprovenSessions::holds(rt::ContestedPlaces::Ticket ticket) const {
    std::lock_guard lock(mutex_);
    return places_.holds(ticket);
}

}  // namespace kestavon::core
