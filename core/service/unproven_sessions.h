#pragma once
// The incoming sessions that have not yet proved the password or been
// approved, so that a flood of peers that connect and then say nothing cannot
// hold every place, nor keep anyone else out (see rt::ContestedPlaces):
//   - a session connected directly counts towards its source address; a
//     relayed one towards its peer's key, since every relayed session comes
//     from the relay's address;
//   - a newcomer never waits: past the cap of its address its address's
//     oldest unproven session makes room, past the cap in all the oldest of
//     the address (or key) holding the most;
//   - keys on record for this device have places of their own that no
//     stranger can take.
// A session that makes room is told so: its connection is closed "busy".
// A session holds its place from its registration until it is active or
// has ended.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "identity/public_key.h"
#include "runtime/contested_places.h"

namespace kestavon::core {

class UnprovenSessions : public std::enable_shared_from_this<UnprovenSessions> {
public:
    struct Limits {
        std::size_t per_address = 4;
        std::size_t total = 32;
        // For keys on record, each of which may hold per_address of them.
        std::size_t known = 16;
    };
    explicit UnprovenSessions(Limits limits);

    // Gives its place back when released (or moved from and released).
    class Slot {
    public:
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), ticket_(o.ticket_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() { release(); }
        void release() {
            if (auto owner = std::move(owner_)) owner->give_back(ticket_);
        }
        // False once it made room for a newcomer (or was released).
        bool held() const { return owner_ && owner_->holds(ticket_); }

    private:
        friend class UnprovenSessions;
        Slot(std::shared_ptr<UnprovenSessions> owner, rt::ContestedPlaces::Ticket ticket)
            : owner_(std::move(owner)), ticket_(ticket) {}
        std::shared_ptr<UnprovenSessions> owner_;
        rt::ContestedPlaces::Ticket ticket_;
    };

    struct Peer {
        identity::PublicKey key{};
        asio::ip::address address;
        bool relayed = false;
        bool on_record = false;
    };

    // A place for one more session of `peer`. Whoever made room for it has
    // its `make_room` called, outside the lock, before this returns. None
    // only for caps of zero.
    std::optional<Slot> take(const Peer& peer, std::function<void()> make_room);

    std::size_t total() const;
    std::size_t on_record() const;
    bool holds(rt::ContestedPlaces::Ticket ticket) const;

private:
    void give_back(rt::ContestedPlaces::Ticket ticket);

    mutable std::mutex mutex_;
    rt::ContestedPlaces places_;
    // What each holder does when it makes room.
    std::map<rt::ContestedPlaces::Ticket, std::function<void()>> on_evicted_;
};

}  // namespace kestavon::core
