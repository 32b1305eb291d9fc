#pragma once
// Parked asynchronous operations: the one mechanism under every waiting
// primitive of the runtime (channels, locks, one-shot, watch, task join).
//
// A primitive keeps its state behind a std::mutex and parks coroutines that
// cannot proceed in a WaitList. Waking a parked operation never runs its
// continuation inline: the continuation is posted to the operation's own
// executor, so waking is safe while the primitive's mutex is held.
//
// Cancellation: a parked operation whose cancellation slot fires is removed
// from the list by its owner (WaitOwner::cancel_waiter) and completes with
// asio::error::operation_aborted. An operation that was already woken when the
// cancellation arrives completes normally; primitives that hand something over
// on wake-up (a lock, a value) rely on that so nothing is held or lost.
//
// Waiters are completed only after the primitive's mutex is released (see
// Wakeups): completing may destroy a coroutine whose handles lock the same
// primitive.
//
// Cancellation slots are not thread-safe: emit cancellation on the executor the
// waiting coroutine runs on (rt::spawn runs every task on a strand for this).
//
// A parked operation does not count as work of its io_context: the runtime
// keeps its io_context running until stopped. Primitives with parked waiters
// must not outlive the runtime that runs the waiters.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace kestavon::rt::detail {

// One parked operation.
class Parked {
public:
    virtual ~Parked() = default;
    // Hands the outcome to the operation's executor. Call at most once.
    virtual void complete(std::error_code ec) = 0;
};
using ParkedPtr = std::unique_ptr<Parked>;

template <class Handler>
class ParkedHandler final : public Parked {
public:
    explicit ParkedHandler(Handler&& h) : handler_(std::move(h)) {}

    void complete(std::error_code ec) override {
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [h = std::move(handler_), ec]() mutable {
            // The cancellation handler must not outlive the wait it belongs to.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

private:
    Handler handler_;
};

// The owner of a WaitList. cancel_waiter is called from a fired cancellation
// slot: it takes the waiter out of the list if it is still there (under the
// owner's mutex), repairs whatever the waiter's absence changes, and completes
// it with operation_aborted.
class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    virtual void cancel_waiter(std::uint64_t id) = 0;
};

// Parked operations in arrival order, each with a kind chosen by the owner
// (reader/writer, sender/receiver) and an optional pointer to the waiter's own
// slot for a value handed over on wake-up. Not locked itself: the owner's mutex
// guards it.
class WaitList {
public:
    struct Entry {
        std::uint64_t id;
        int kind;
        void* slot;
        ParkedPtr op;
    };

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Waiters still parked when the owner goes away are abandoned: their
    // coroutines are destroyed, as asio does with operations whose I/O object
    // goes away. (Nothing is posted here: the owner may be going away during
    // the runtime's own shutdown.)
    ~WaitList() = default;

    std::uint64_t reserve_id() { return ++last_id_; }
    void push(std::uint64_t id, int kind, void* slot, ParkedPtr op) {
        entries_.push_back(Entry{id, kind, slot, std::move(op)});
    }

    bool empty() const { return entries_.empty(); }
    const Entry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }

    Entry pop_front() {
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        return e;
    }
    // The first waiter of this kind; its op is null when there is none.
    Entry pop_first(int kind) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->kind == kind) {
                Entry e = std::move(*it);
                entries_.erase(it);
                return e;
            }
        }
        return Entry{0, kind, nullptr, nullptr};
    }
    // The waiter with this id; its op is null when it has already left.
    Entry remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Entry e = std::move(*it);
                entries_.erase(it);
                return e;
            }
        }
        return Entry{0, 0, nullptr, nullptr};
    }

    std::list<Entry> take_all() {
        std::list<Entry> all;
        all.swap(entries_);
        return all;
    }

private:
    std::list<Entry> entries_;
    std::uint64_t last_id_ = 0;
};

// The usual owner: its state behind `m`, its waiters in `waiters`, and a
// waiter that leaves on cancellation changes nothing else.
struct GuardedWaitOwner : WaitOwner {
    mutable std::mutex m;
    WaitList waiters;

    void cancel_waiter(std::uint64_t id) override {
        std::unique_lock lock(m);
        auto e = waiters.remove(id);
        lock.unlock();
        if (e.op) e.op->complete(asio::error::operation_aborted);
    }
};

// Operations to complete once the primitive's mutex is released: declare it
// before the lock, so that it is destroyed (and completes) after the lock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { flush(); }

    void add(ParkedPtr op, std::error_code ec = {}) {
        if (op) ops_.emplace_back(std::move(op), ec);
    }
    void add_all(WaitList& list, std::error_code ec = {}) {
        for (auto& e : list.take_all()) add(std::move(e.op), ec);
    }
    // Takes over what `other` holds, leaving it empty.
    void take_over(Wakeups& other) {
        for (auto& op : other.ops_) ops_.push_back(std::move(op));
        other.ops_.clear();
    }
    void flush() {
        auto ops = std::move(ops_);
        ops_.clear();
        for (auto& [op, ec] : ops) op->complete(ec);
    }

private:
    std::vector<std::pair<ParkedPtr, std::error_code>> ops_;
};

struct CancelWaiter {
    std::weak_ptr<WaitOwner> owner;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto o = owner.lock()) o->cancel_waiter(id);
    }
};

// Parks the calling coroutine on `list` unless `ready()` holds. `ready` runs
// under `mutex`; when it returns true the operation completes at once. The
// awaitable throws asio::system_error(operation_aborted) when the wait is
// cancelled or the owner goes away.
template <class Ready>
asio::awaitable<void> park(std::weak_ptr<WaitOwner> owner, std::mutex& mutex, WaitList& list, int kind,
                           void* slot, Ready ready) {
    auto init = [&](auto handler) {
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex);
        if (ready()) {
            lock.unlock();
            ParkedHandler<decltype(handler)>(std::move(handler)).complete({});
            return;
        }
        const std::uint64_t id = list.reserve_id();
        // Installed before the waiter becomes visible, so no waker can clear
        // the slot before this emplace.
        if (cancel_slot.is_connected()) cancel_slot.template emplace<CancelWaiter>(CancelWaiter{owner, id});
        list.push(id, kind, slot, std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(init,
                                                                                        asio::use_awaitable);
}

}  // namespace kestavon::rt::detail
