/*
 * Parks sleeping coroutines under a moment of virtual time and completes them when that time is
 * reached. sleep_until() files a handler in the shared State; advance_to(), cancel_waiter() and
 * abandon_sleepers() take handlers out. Removal happens under the mutex, so just one of them gets
 * a given handler and it cannot be completed twice. Completing or destroying it follows after the
 * lock is released.
 */
#include "runtime/virtual_clock.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::rt {

struct VirtualClock::State final : detail::WaitOwner {
    explicit State(time_point start) : now(start) {}

    mutable std::mutex m;
    time_point now;
    // The number of sleeps begun; sent outside `m`.
    WatchSender<std::uint64_t> begun{0};
    // Raised before use, so ids start at 1 and 0 sorts below every real sleeper, which
    // sleeps_until() relies on.
    std::uint64_t last_id = 0;
    // Ordered by moment, then by when the sleep began.
    std::set<std::pair<time_point, std::uint64_t>> order;
    // Keyed by id because a cancellation brings only that; the moment is kept to find the entry in
    // order. Both containers hold the same sleepers whenever m is free.
    std::map<std::uint64_t, std::pair<time_point, detail::ParkedPtr>> sleepers;

    void cancel_waiter(std::uint64_t id) override {
        detail::ParkedPtr op;
        {
            std::lock_guard lock(m);
            auto it = sleepers.find(id);
            if (it == sleepers.end()) return;  // woken already: it completes normally
            order.erase({it->second.first, id});
            op = std::move(it->second.second);
            sleepers.erase(it);
        }
        op->complete(asio::error::operation_aborted);
    }
};

VirtualClock::VirtualClock(time_point start) : state_(std::make_shared<State>(start)) {}

VirtualClock::~VirtualClock() = default;

Clock::time_point VirtualClock::now() const {
    std::lock_guard lock(state_->m);
    return state_->now;
}

asio::awaitable<void> VirtualClock::sleep_until(time_point at) const {
    std::shared_ptr<State> st = state_;
    auto init = [&st, at](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->m);
        // Checked under the same lock as the registration below, so an advance cannot slip in
        // between and miss this sleeper. A moment equal to now counts as reached.
        if (at <= st->now) {
            lock.unlock();
            detail::ParkedHandler<Handler>(std::move(handler)).complete({});
            return;
        }
        const std::uint64_t id = ++st->last_id;
        // Installed before the sleeper is visible to advance_to, which may run
        // on another thread and clears the slot when it completes the sleep.
        if (slot.is_connected())
            slot.template emplace<detail::CancelWaiter>(
                detail::CancelWaiter{std::weak_ptr<detail::WaitOwner>(st), id});
        st->order.emplace(at, id);
        st->sleepers.emplace(
            id, std::make_pair(at, std::make_unique<detail::ParkedHandler<Handler>>(std::move(handler))));
        lock.unlock();
        // Sent after the registration, so a test woken by it finds the sleeper in next_wake(),
        // unless that one was woken or cancelled meanwhile.
        st->begun.send(id);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(init,
                                                                                        asio::use_awaitable);
}

// Takes out all due sleepers in one go. With now at 0 and sleepers at 5 (ids 2 and 3) and 9 (id
// 1), advance_to(7) completes 2, then 3, and returns 2; both find now() at 7 already, not at 5.
std::size_t VirtualClock::advance_to(time_point t) {
    std::vector<detail::ParkedPtr> due;
    {
        std::lock_guard lock(state_->m);
        if (t > state_->now) state_->now = t;
        while (!state_->order.empty() && state_->order.begin()->first <= state_->now) {
            const std::uint64_t id = state_->order.begin()->second;
            state_->order.erase(state_->order.begin());
            auto it = state_->sleepers.find(id);
            due.push_back(std::move(it->second.second));
            state_->sleepers.erase(it);
        }
    }
    // Completed outside the lock: completing posts, and a sleeper's executor
    // may run it on another thread that sleeps again at once.
    for (auto& op : due) op->complete({});
    return due.size();
}

void VirtualClock::abandon_sleepers() {
    std::map<std::uint64_t, std::pair<time_point, detail::ParkedPtr>> gone;
    {
        std::lock_guard lock(state_->m);
        gone.swap(state_->sleepers);
        state_->order.clear();
    }
    // Destroyed outside the lock: a coroutine's locals may use the clock.
    gone.clear();
}

std::optional<Clock::time_point> VirtualClock::next_wake() const {
    std::lock_guard lock(state_->m);
    if (state_->order.empty()) return std::nullopt;
    return state_->order.begin()->first;
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard lock(state_->m);
    return state_->sleepers.size();
}

bool VirtualClock::sleeps_until(time_point at) const {
    std::lock_guard lock(state_->m);
    // Finds the first sleeper at or after the moment: with sleepers at 5 and 9, asking for 7 lands
    // on 9 and yields false.
    auto it = state_->order.lower_bound({at, 0});
    return it != state_->order.end() && it->first == at;
}

WatchReceiver<std::uint64_t> VirtualClock::sleeps() const {
    return state_->begun.subscribe();
}

}  // namespace kestavon::rt
