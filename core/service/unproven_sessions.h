#pragma once
// Counts the incoming sessions that have not yet proved the password or been
// approved, per source address and in all, so a flood of peers that connect
// and then say nothing cannot hold every place. A session holds its slot
// from its registration until it is active or has ended.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kestavon::core {

class UnprovenSessions : public std::enable_shared_from_this<UnprovenSessions> {
public:
    UnprovenSessions(std::size_t per_address, std::size_t total) : per_address_(per_address), total_cap_(total) {}

    // Gives its place back when released (or moved from and released).
    class Slot {
    public:
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), address_(o.address_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() { release(); }
        void release() {
            if (auto owner = std::move(owner_)) owner->give_back(address_);
        }

    private:
        friend class UnprovenSessions;
        Slot(std::shared_ptr<UnprovenSessions> owner, asio::ip::address address)
            : owner_(std::move(owner)), address_(address) {}
        std::shared_ptr<UnprovenSessions> owner_;
        asio::ip::address address_;
    };

    // A place for one more session from `address`; none when that address or
    // everybody together is at the cap.
    std::optional<Slot> try_take(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        auto& mine = per_address_count_[address];
        if (mine >= per_address_ || total_ >= total_cap_) {
            if (mine == 0) per_address_count_.erase(address);
            return std::nullopt;
        }
        ++mine;
        ++total_;
        return Slot(shared_from_this(), address);
    }

    std::size_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    void give_back(const asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        auto it = per_address_count_.find(address);
        if (it != per_address_count_.end() && --it->second == 0) per_address_count_.erase(it);
        --total_;
    }

    const std::size_t per_address_;
    const std::size_t total_cap_;
    mutable std::mutex mutex_;
    std::map<asio::ip::address, std::size_t> per_address_count_;
    std::size_t total_ = 0;
};

}  // namespace kestavon::core
