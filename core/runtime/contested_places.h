#pragma once
// A bounded number of places that strangers can fill (offers being answered,
// sessions that have proved nothing yet, open approval requests, handshakes
// under way), shared out so that a bound never becomes the attack: a
// newcomer is never refused while an unproven holder has a place.
//
// Rules, for a newcomer of `holder` in `group` (a source address, a key) and
// `pool`:
//   1. A holder has one place: a holder that asks again gives up the place it
//      had (Replaced), in whichever pool it was.
//   2. A group at its own limit in the pool gives up its oldest place
//      (GroupFull).
//   3. A full pool takes the oldest place of the group holding the most
//      places in it (PoolFull): the crowd makes room, not the one who came
//      alone.
// Holders on record (keys that proved the password, that the owner let in)
// have a pool of their own that strangers cannot take places of; the rules
// above hold inside it too.
//
// I/O-free and without a lock: the owner serialises the calls and carries out
// what an admission says (ends the evicted holders' work) outside its lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestavon::rt {

class ContestedPlaces {
public:
    using Ticket = std::uint64_t;

    enum class Pool : std::uint8_t { Strangers, Known };
    // Why a holder gave way.
    enum class Cause : std::uint8_t { Replaced, GroupFull, PoolFull };

    struct Limits {
        // Places one group may hold in one pool.
        std::size_t per_group = 1;
        std::size_t strangers = 1;
        std::size_t known = 1;
    };

    struct Eviction {
        Ticket ticket;
        Cause cause;
        // The group the place was held for, as the log names it.
        std::string group;
        // The first eviction of this cause in its pool since an admission
        // there last evicted nobody: a flood is logged once.
        bool first;
    };

    struct Admission {
        // None only for a pool (or group limit) of no places at all.
        std::optional<Ticket> ticket;
        // At most two: the holder's own earlier place, and one to make room.
        std::vector<Eviction> evicted;
    };

    explicit ContestedPlaces(Limits limits) : limits_(limits) {}

    // An empty `holder` is nobody in particular: rule 1 does not apply.
    Admission admit(std::string_view holder, std::string_view group, Pool pool);

    // Gives a place back; false when it is not held (it was evicted, or
    // released before).
    bool release(Ticket ticket);

    bool holds(Ticket ticket) const { return places_.count(ticket) != 0; }
    std::size_t held(Pool pool) const;
    std::size_t held_by(std::string_view group, Pool pool) const;
    // The place rule 3 would take from the pool; none when it is empty.
    std::optional<Ticket> crowded_oldest(Pool pool) const;
    // The oldest place `group` holds in the pool.
    std::optional<Ticket> oldest_of(std::string_view group, Pool pool) const;

private:
    struct Place {
        std::string holder;
        std::string group;
        Pool pool;
    };
    using GroupKey = std::pair<Pool, std::string>;

    std::size_t capacity(Pool pool) const { return pool == Pool::Known ? limits_.known : limits_.strangers; }
    Eviction evict(Ticket ticket, Cause cause);
    void forget(std::map<Ticket, Place>::iterator it);

    Limits limits_;
    Ticket last_ = 0;
    // Tickets grow with every admission, so this order is the age order.
    std::map<Ticket, Place> places_;
    std::unordered_map<std::string, Ticket> by_holder_;
    std::map<GroupKey, std::size_t> per_group_;
    std::size_t held_[2] = {0, 0};
    // Per pool and cause: evicted since the pool last admitted with room.
    bool evicting_[2][3] = {};
};

}  // namespace kestavon::rt
