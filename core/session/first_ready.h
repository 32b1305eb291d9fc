#pragma once
// Waiting for whichever of several sources has something first, without
// letting one busy source starve the others: the one wait mechanism of the
// session loops.
//
// FirstReady keeps one wait per source going across passes. Every source's
// wait starts when it is made; next() hands out one item, from the first
// source that has one in an order that starts at `first` and goes on
// cyclically, so a caller that draws `first` at random for each pass gives
// every source its turn. Only the source whose item was taken starts its next
// wait, and that only at the following next() (after the caller has looked at
// the item, so a source found closed can be retired first). A source that
// lost a pass keeps waiting: nothing is started and cancelled per item.
//
// The waits run on the executor given, beside the caller; the caller must
// close() before it destroys what the branches use, and before it lets the
// object go: close() cancels the waits still pending, waits for them to end
// and returns what was taken and not yet handed out. Each wait must lose
// nothing when cancelled (a channel receive, a framed read and a task join
// lose nothing), and must honour cancellation, or close() waits for it.
//
// first_ready() is the one-pass form: all branches start, the first item is
// taken, the others are cancelled, and everything that completed anyway is
// returned too, winner first.
//
// Not thread-safe itself: use one object from one coroutine at a time, on a
// strand when the executor has several threads (every rt::spawn task is).

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/detail/wait_list.h"

namespace kestavon::session {

// T must be default-constructible and movable.
template <class T, std::size_t N>
using Branches = std::array<std::function<asio::awaitable<T>()>, N>;

namespace detail {

template <class T, std::size_t N>
struct FirstReadyState final : rt::detail::WaitOwner {
    enum class Phase { Idle, Waiting, Ready };
    struct Slot {
        Phase phase = Phase::Idle;
        bool retired = false;
        std::exception_ptr failure;
        std::optional<T> value;
        asio::cancellation_signal cancel;
    };

    std::mutex m;
    std::array<Slot, N> slots;
    rt::detail::ParkedPtr waiter;  // the caller, while it waits
    std::uint64_t waiter_id = 0;

    // From a branch's completion handler.
    void complete(std::size_t i, std::exception_ptr e, T v) {
        rt::detail::ParkedPtr woken;
        {
            std::lock_guard lock(m);
            Slot& s = slots[i];
            s.phase = Phase::Ready;
            s.failure = std::move(e);
            if (!s.failure) s.value.emplace(std::move(v));
            woken = std::move(waiter);
        }
        if (woken) woken->complete({});
    }

    void cancel_waiter(std::uint64_t id) override {
        rt::detail::ParkedPtr gone;
        {
            std::lock_guard lock(m);
            if (id != waiter_id || !waiter) return;
            gone = std::move(waiter);
        }
        gone->complete(asio::error::operation_aborted);
    }

    bool any(Phase p) {
        for (const Slot& s : slots)
            if (s.phase == p) return true;
        return false;
    }
};

}  // namespace detail

template <class T, std::size_t N>
class FirstReady {
    using State = detail::FirstReadyState<T, N>;
    using Phase = typename State::Phase;

public:
    // Starts every branch's wait on `ex`. A branch is called again for each
    // wait of its source.
    FirstReady(asio::any_io_executor ex, Branches<T, N> branches)
        : ex_(std::move(ex)), branches_(std::move(branches)), st_(std::make_shared<State>()) {
        for (std::size_t i = 0; i < N; ++i) launch(i);
    }
    FirstReady(const FirstReady&) = delete;
    FirstReady& operator=(const FirstReady&) = delete;
    // A caller that did not close() leaves its waits cancelled but running.
    ~FirstReady() { cancel_pending(); }

    // The next item and the index of its source. Waits while no source has
    // one. A branch's exception is rethrown when its turn comes (other than
    // cancellation, which a branch that is never cancelled does not see).
    // Throws operation_aborted when the caller is cancelled; an item that came
    // meanwhile stays for the next call.
    asio::awaitable<std::pair<std::size_t, T>> next(std::size_t first) {
        for (std::size_t i = 0; i < N; ++i) {
            if (taken_[i]) {
                taken_[i] = false;
                if (!st_->slots[i].retired) launch(i);
            }
        }
        for (;;) {
            if (auto item = take_ready(first % N)) co_return std::move(*item);
            if (!waiting()) throw std::logic_error("FirstReady: every source is retired");
            co_await park(true);
        }
    }

    // The source of `i` waits no more: its wait is not started again after
    // the item just taken (call it before the next next()).
    void retire(std::size_t i) { st_->slots[i].retired = true; }

    // Cancels the waits still pending and waits for every one to end, whether
    // or not the caller is being cancelled (a caller that is must first reset
    // its cancellation state, or its co_await throws at once). Returns what
    // completed and was not handed out, from the source at `first` on. A
    // failure other than cancellation is rethrown after every wait has ended.
    asio::awaitable<std::vector<std::pair<std::size_t, T>>> close(std::size_t first) {
        closed_ = true;
        cancel_pending();
        for (;;) {
            {
                std::lock_guard lock(st_->m);
                if (!st_->any(Phase::Waiting)) break;
            }
            co_await park(false);
        }
        std::vector<std::pair<std::size_t, T>> left;
        std::exception_ptr failure;
        for (std::size_t k = 0; k < N; ++k) {
            auto& s = st_->slots[(first + k) % N];
            if (s.phase != Phase::Ready) continue;
            s.phase = Phase::Idle;
            if (!s.failure) {
                left.emplace_back((first + k) % N, std::move(*s.value));
                s.value.reset();
            } else if (!rt::is_operation_aborted(s.failure) && !failure) {
                failure = s.failure;
            }
        }
        if (failure) std::rethrow_exception(failure);
        co_return left;
    }

private:
    void launch(std::size_t i) {
        if (closed_) return;
        auto& slot = st_->slots[i];
        {
            std::lock_guard lock(st_->m);
            slot.phase = Phase::Waiting;
        }
        asio::co_spawn(
            ex_, branches_[i](),
            asio::bind_cancellation_slot(slot.cancel.slot(), [st = st_, i](std::exception_ptr e, T v) {
                st->complete(i, std::move(e), std::move(v));
            }));
    }

    bool waiting() {
        std::lock_guard lock(st_->m);
        return st_->any(Phase::Waiting);
    }

    // Cancellation is emitted on the caller's executor, where the branches
    // run (a strand), as asio's cancellation slots require.
    void cancel_pending() {
        for (std::size_t i = 0; i < N; ++i) {
            bool waiting;
            {
                std::lock_guard lock(st_->m);
                waiting = st_->slots[i].phase == Phase::Waiting;
            }
            if (waiting) st_->slots[i].cancel.emit(asio::cancellation_type::terminal);
        }
    }

    std::optional<std::pair<std::size_t, T>> take_ready(std::size_t first) {
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t i = (first + k) % N;
            auto& s = st_->slots[i];
            std::unique_lock lock(st_->m);
            if (s.phase != Phase::Ready) continue;
            s.phase = Phase::Idle;
            taken_[i] = true;
            std::exception_ptr failure = std::move(s.failure);
            std::optional<T> value = std::move(s.value);
            s.failure = nullptr;
            s.value.reset();
            lock.unlock();
            if (failure) std::rethrow_exception(failure);
            return std::pair<std::size_t, T>(i, std::move(*value));
        }
        return std::nullopt;
    }

    // Until a branch completes (at once when one has); cancellable only when
    // `cancellable`.
    asio::awaitable<void> park(bool cancellable) {
        std::shared_ptr<State> st = st_;
        auto init = [&st, cancellable](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(st->m);
            if (st->any(Phase::Ready) || !st->any(Phase::Waiting)) {
                lock.unlock();
                rt::detail::ParkedHandler<Handler>(std::move(handler)).complete({});
                return;
            }
            const std::uint64_t id = ++st->waiter_id;
            if (cancellable && slot.is_connected())
                slot.template emplace<rt::detail::CancelWaiter>(
                    rt::detail::CancelWaiter{std::weak_ptr<rt::detail::WaitOwner>(st), id});
            st->waiter = std::make_unique<rt::detail::ParkedHandler<Handler>>(std::move(handler));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
            init, asio::use_awaitable);
    }

    asio::any_io_executor ex_;
    Branches<T, N> branches_;
    std::shared_ptr<State> st_;
    std::array<bool, N> taken_{};  // handed out, its next wait not started yet
    bool closed_ = false;
};

// One pass: every branch starts, the first item (by the order from `first`)
// is taken, the others are cancelled and awaited. Returns what completed,
// winner first; a cancelled branch that had already taken an item in the same
// moment completes with it rather than failing, and that item is returned
// too instead of being dropped. An exception other than cancellation is
// rethrown; when the caller itself is cancelled and nothing completed,
// operation_aborted is thrown.
template <class T, std::size_t N>
asio::awaitable<std::vector<T>> first_ready(Branches<T, N>& branches, std::size_t first) {
    static_assert(N >= 1);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    FirstReady<T, N> sources(ex, branches);
    std::vector<T> completed;
    std::exception_ptr failure;
    try {
        std::pair<std::size_t, T> won = co_await sources.next(first);
        completed.push_back(std::move(won.second));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await asio::this_coro::reset_cancellation_state();
    std::vector<std::pair<std::size_t, T>> left = co_await sources.close(first);
    for (auto& item : left) completed.push_back(std::move(item.second));
    if (failure && (completed.empty() || !rt::is_operation_aborted(failure))) std::rethrow_exception(failure);
    co_return completed;
}

// A uniformly drawn start for one pass over `n` branches.
std::size_t random_start(std::size_t n);

}  // namespace kestavon::session
