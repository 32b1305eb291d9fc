#pragma once
// The offers this device answers at the same time. Each answer waits for its
// initiator and dials its addresses; anyone who knows the device ID can make
// the server send offers, so their number must not grow with the asking, and
// the asking must not keep out the one controller that is real (see
// rt::ContestedPlaces):
//   - one answer per asking key: a key that asks again replaces its own;
//   - past the cap the oldest answer of the address asking the most (the
//     initiator's server-reflexive address, which the server saw and the
//     initiator cannot choose) is ended for the newcomer;
//   - keys on record for this device have places of their own.
// A place is held from the answer's start until it ends; an answer that makes
// room is aborted.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "identity/public_key.h"
#include "runtime/contested_places.h"
#include "runtime/task.h"

namespace kestavon::core {

class AnsweredOffers : public std::enable_shared_from_this<AnsweredOffers> {
public:
    using Ticket = rt::ContestedPlaces::Ticket;

    struct Limits {
        std::size_t strangers = 8;
        std::size_t on_record = 8;
    };
    explicit AnsweredOffers(Limits limits);

    // Gives its place back when released.
    class Place {
    public:
        Place(Place&& o) noexcept : owner_(std::move(o.owner_)), ticket_(o.ticket_) {}
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place() {
            if (auto owner = std::move(owner_)) owner->give_back(ticket_);
        }
        Ticket ticket() const { return ticket_; }

    private:
        friend class AnsweredOffers;
        Place(std::shared_ptr<AnsweredOffers> owner, Ticket ticket)
            : owner_(std::move(owner)), ticket_(ticket) {}
        std::shared_ptr<AnsweredOffers> owner_;
        Ticket ticket_;
    };

    struct Asker {
        identity::PublicKey key{};
        // The address the server saw the initiator at; empty when the offer
        // names none (the key then stands alone).
        std::string address;
        bool on_record = false;
    };

    // A place for one more answer; whoever made room for it is aborted
    // before this returns. None only for caps of zero.
    std::optional<Place> take(const Asker& asker);
    // The task answering at `ticket`: aborted when its place makes room, or
    // at once when it already has (or abort_all() ran).
    void run(Ticket ticket, rt::TaskHandle<void> answer);
    // Whether the answer at `ticket` still holds its place.
    bool holds(Ticket ticket) const;
    // Aborts every answer, and every later one (the core shuts down).
    void abort_all();

    std::size_t taken() const;

private:
    void give_back(Ticket ticket);

    mutable std::mutex mutex_;
    rt::ContestedPlaces places_;
    std::map<Ticket, rt::TaskHandle<void>> answers_;
    bool stopped_ = false;
};

}  // namespace kestavon::core
