/*
 * Hands events to one awaiting coroutine by two routes: into the queue while nobody waits, or
 * straight to the parked waiter. A waiter parks only on an empty queue, so the direct route cannot
 * overtake queued events. One mutex guards queue, waiter and closed flag, and it is released
 * before a waiter is called. The coroutine resumes through its own executor, not inside push or
 * close.
 */
#include "net/discovery/mdns_event_stream.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace kestavon::net {

// With a capacity of 0 the queue could never have room and a push without a waiter would always
// time out, so 0 becomes 1.
MdnsEventStream::MdnsEventStream(std::size_t capacity, std::chrono::milliseconds push_wait)
    : capacity_(capacity == 0 ? 1 : capacity), push_wait_(push_wait) {}

bool MdnsEventStream::push(MdnsEvent event) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (waiter_) {
        // Taking the waiter out under the lock ensures that a parked handler, which may complete
        // only once, is called by either push or close but not both.
        Waiter waiter = std::exchange(waiter_, nullptr);
        lock.unlock();
        waiter(std::move(event));
        return true;
    }
    // The predicate also tests closed_, so close() releases a waiting producer at once instead of
    // after the full push_wait.
    if (!not_full_.wait_for(lock, push_wait_, [&] { return closed_ || queue_.size() < capacity_; })) {
        return false;
    }
    if (closed_) return false;
    if (waiter_) {  // the consumer drained the stream and parked while we waited
        Waiter waiter = std::exchange(waiter_, nullptr);
        lock.unlock();
        waiter(std::move(event));
        return true;
    }
    queue_.push_back(std::move(event));
    return true;
}

void MdnsEventStream::close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    Waiter waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    not_full_.notify_all();
    if (waiter) waiter(std::nullopt);
}

bool MdnsEventStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

asio::awaitable<std::optional<MdnsEvent>> MdnsEventStream::next() {
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await statement: g++ 12 would destroy
    // the closure, and the executor it holds, twice.
    auto initiation = [this, executor](auto handler) {
        using Handler = decltype(handler);
        std::unique_lock lock(mutex_);
        // The queue is served before closed_ counts: with two events queued at close, two calls
        // return them and the third returns none.
        if (!queue_.empty() || closed_) {
            std::optional<MdnsEvent> event;
            if (!queue_.empty()) {
                event = std::move(queue_.front());
                queue_.pop_front();
            }
            lock.unlock();
            not_full_.notify_one();
            // Posted even though the result is ready, because an asio operation must not call its
            // handler from within its own initiation.
            asio::post(executor, [h = std::move(handler), e = std::move(event)]() mutable {
                std::move(h)(std::move(e));
            });
            return;
        }
        // std::function needs a copyable target; the handler is move-only.
        auto shared = std::make_shared<Handler>(std::move(handler));
        waiter_ = [shared, executor](std::optional<MdnsEvent> event) {
            asio::post(executor,
                       [shared, e = std::move(event)]() mutable { std::move (*shared)(std::move(e)); });
        };
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<MdnsEvent>)>(
        std::move(initiation), asio::use_awaitable);
}

}  // namespace kestavon::net
