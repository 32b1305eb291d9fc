/*
 * Answering an offer takes two steps: take() reserves a ticket in places_, then run() attaches the
 * task that answers under it. The ticket can lose its place in between, so run() checks again
 * under the same mutex and aborts a task that comes too late. The Place from take() keeps this
 * object alive and frees the ticket through give_back() when destroyed.
 */
#include "service/answered_offers.h"

#include <string>
#include <vector>

#include "runtime/hex.h"
#include "runtime/logging.h"
#include "service/log_target.h"

namespace kestavon::core {
namespace {

using Pool = rt::ContestedPlaces::Pool;
using Cause = rt::ContestedPlaces::Cause;

std::string key_text(const identity::PublicKey& key) {
    return rt::hex_lower(std::span<const std::uint8_t>(key.data(), key.size()));
}

const char* why(Cause cause) {
    switch (cause) {
        case Cause::Replaced: return "derselbe Schlüssel fragt erneut";
        case Cause::GroupFull:
        case Cause::PoolFull: break;
    }
    return "zu viele Angebote gleichzeitig offen";
}

}  // namespace

AnsweredOffers::AnsweredOffers(Limits limits)
    : places_({limits.strangers, limits.strangers, limits.on_record}) {}

std::optional<AnsweredOffers::Place> AnsweredOffers::take(const Asker& asker) {
    std::vector<rt::TaskHandle<void>> ended;  // aborted outside the lock
    std::optional<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        const std::string key = key_text(asker.key);
        // An address names a crowd; without one the key stands alone.
        const std::string group =
            asker.on_record || asker.address.empty() ? "key " + key : "addr " + asker.address;
        // Two strangers' keys at one address share an "addr " group, while a key on record forms
        // its own "key " group even when its address is known.
        auto admitted = places_.admit(key, group, asker.on_record ? Pool::Known : Pool::Strangers);
        ticket = admitted.ticket;
        for (const auto& e : admitted.evicted) {
            if (e.first) rt::logger(kCoreLog)->info("Angebot verdrängt: {} von={}", why(e.cause), e.group);
            // A ticket evicted before its run() has no handle here; run() then finds the place
            // gone and aborts the task itself.
            if (auto it = answers_.find(e.ticket); it != answers_.end()) {
                ended.push_back(std::move(it->second));
                answers_.erase(it);
            }
        }
    }
    // Should an abort destroy a Place on this thread, give_back() would lock mutex_ again, which
    // std::mutex does not allow.
    for (auto& answer : ended) answer.abort();
    if (!ticket) return std::nullopt;
    return Place(shared_from_this(), *ticket);
}

void AnsweredOffers::run(Ticket ticket, rt::TaskHandle<void> answer) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_ && places_.holds(ticket)) {
            answers_.insert_or_assign(ticket, std::move(answer));
            return;
        }
    }
    answer.abort();
}

bool AnsweredOffers::holds(Ticket ticket) const {
    std::lock_guard lock(mutex_);
    return places_.holds(ticket);
}

void AnsweredOffers::abort_all() {
    std::map<Ticket, rt::TaskHandle<void>> answers;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that empties the map: an earlier run() has its handle in the swap, a
        // later one sees the flag. Places stay taken until their owners drop them.
        stopped_ = true;
        answers.swap(answers_);
    }
    for (auto& [ticket, answer] : answers) answer.abort();
}

std::size_t AnsweredOffers::taken() const {
    std::lock_guard lock(mutex_);
    return places_.held(Pool::Strangers) + places_.held(Pool::Known);
}

void AnsweredOffers::give_back(Ticket ticket) {
    std::optional<rt::TaskHandle<void>> finished;  // let go outside the lock
    // Declared after finished, so it unlocks before that handle is destroyed.
    std::lock_guard lock(mutex_);
    places_.release(ticket);
    if (auto it = answers_.find(ticket); it != answers_.end()) {
        finished.emplace(std::move(it->second));
        answers_.erase(it);
    }
}

}  // namespace kestavon::core
