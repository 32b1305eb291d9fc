#pragma once
// The offers this device answers at the same time, up to a cap. Each answer
// waits for its initiator and dials its addresses; anyone who knows the
// device ID can make the server send offers, so their number must not grow
// with the asking. A place is held from the answer's start until it ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace kestavon::core {

class AnsweredOffers : public std::enable_shared_from_this<AnsweredOffers> {
public:
    explicit AnsweredOffers(std::size_t cap) : cap_(cap) {}

    // Gives its place back when released.
    class Place {
    public:
        Place(Place&& o) noexcept : owner_(std::move(o.owner_)) {}
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place() {
            if (auto owner = std::move(owner_)) owner->give_back();
        }

    private:
        friend class AnsweredOffers;
        explicit Place(std::shared_ptr<AnsweredOffers> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<AnsweredOffers> owner_;
    };

    // A place for one more answer; none when all are taken.
    std::optional<Place> try_take() {
        std::lock_guard lock(mutex_);
        if (taken_ >= cap_) return std::nullopt;
        ++taken_;
        refusing_ = false;
        return Place(shared_from_this());
    }
    // Called for an offer refused for want of a place: true for the first
    // refusal since an offer last got one, so a flood is logged once.
    bool first_refusal() {
        std::lock_guard lock(mutex_);
        const bool first = !refusing_;
        refusing_ = true;
        return first;
    }
    std::size_t taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    void give_back() {
        std::lock_guard lock(mutex_);
        --taken_;
    }

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    bool refusing_ = false;
};

}  // namespace kestavon::core
