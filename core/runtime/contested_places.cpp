/*
 * Admits newcomers to bounded pools, evicting older holders when there is no room. Admission first
 * drops the holder's earlier place, then makes room in the group or the pool, and only then
 * records the new place. Places, holders, group counts and pool counts describe the same tickets,
 * so removal goes through forget, which updates them together.
 */
#include "runtime/contested_places.h"

namespace kestavon::rt {
namespace {

std::size_t index_of(ContestedPlaces::Pool pool) {
    return pool == ContestedPlaces::Pool::Known ? 1 : 0;
}

}  // namespace

ContestedPlaces::Admission ContestedPlaces::admit(std::string_view holder, std::string_view group,
                                                  Pool pool) {
    Admission out;
    if (capacity(pool) == 0 || limits_.per_group == 0) return out;
    if (!holder.empty()) {
        if (auto it = by_holder_.find(std::string(holder)); it != by_holder_.end())
            out.evicted.push_back(evict(it->second, Cause::Replaced));
    }
    // Counted after any replacement, so a holder returning to the same group and pool frees its
    // own place and evicts nobody else.
    if (held_by(group, pool) >= limits_.per_group) {
        out.evicted.push_back(evict(*oldest_of(group, pool), Cause::GroupFull));
    } else if (held(pool) >= capacity(pool)) {
        // A full pool of nonzero capacity has at least one place, so the result is never empty
        // here.
        out.evicted.push_back(evict(*crowded_oldest(pool), Cause::PoolFull));
    }
    // The pool had room: the next flood is logged again.
    if (out.evicted.empty()) {
        for (bool& flag : evicting_[index_of(pool)]) flag = false;
    }

    // Starts at 1, so 0 is never a ticket.
    const Ticket ticket = ++last_;
    places_.emplace(ticket, Place{std::string(holder), std::string(group), pool});
    if (!holder.empty()) by_holder_[std::string(holder)] = ticket;
    ++per_group_[GroupKey{pool, std::string(group)}];
    ++held_[index_of(pool)];
    out.ticket = ticket;
    return out;
}

ContestedPlaces::Eviction ContestedPlaces::evict(Ticket ticket, Cause cause) {
    auto it = places_.find(ticket);
    const Pool pool = it->second.pool;
    // Copied out because forget erases the place.
    std::string group = it->second.group;
    forget(it);
    bool& evicting = evicting_[index_of(pool)][static_cast<std::size_t>(cause)];
    const bool first = !evicting;
    evicting = true;
    return {ticket, cause, std::move(group), first};
}

bool ContestedPlaces::release(Ticket ticket) {
    auto it = places_.find(ticket);
    if (it == places_.end()) return false;
    forget(it);
    return true;
}

void ContestedPlaces::forget(std::map<Ticket, Place>::iterator it) {
    const Place& place = it->second;
    if (!place.holder.empty()) {
        if (auto h = by_holder_.find(place.holder); h != by_holder_.end() && h->second == it->first)
            by_holder_.erase(h);
    }
    if (auto g = per_group_.find(GroupKey{place.pool, place.group});
        g != per_group_.end() && --g->second == 0)
        per_group_.erase(g);
    // Done before the erase, which leaves `place` dangling.
    --held_[index_of(place.pool)];
    places_.erase(it);
}

std::size_t ContestedPlaces::held(Pool pool) const {
    return held_[index_of(pool)];
}

std::size_t ContestedPlaces::held_by(std::string_view group, Pool pool) const {
    const auto it = per_group_.find(GroupKey{pool, std::string(group)});
    return it == per_group_.end() ? 0 : it->second;
}

std::optional<ContestedPlaces::Ticket> ContestedPlaces::crowded_oldest(Pool pool) const {
    std::size_t most = 0;
    for (const auto& [key, count] : per_group_)
        if (key.first == pool && count > most) most = count;
    if (most == 0) return std::nullopt;
    // Walks from the oldest ticket and stops at the first whose group has the top count. With
    // groups at 1, 2 and 2 places, the oldest place of either pair goes, even if the single one is
    // older.
    for (const auto& [ticket, place] : places_)
        if (place.pool == pool && held_by(place.group, pool) == most) return ticket;
    return std::nullopt;
}

std::optional<ContestedPlaces::Ticket> ContestedPlaces::oldest_of(std::string_view group, Pool pool) const {
    for (const auto& [ticket, place] : places_)
        if (place.pool == pool && place.group == group) return ticket;
    return std::nullopt;
}

}  // namespace kestavon::rt
