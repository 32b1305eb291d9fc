#pragma once
// Carrying work from the runtime's threads to Qt's main thread, and results
// back to a waiting task.
//
// Every post lands in one queue of the shell's own (main_queue.h), so calls
// from all threads are carried out in the order they were made; the queue
// bounds the events for the pages by bytes and runs in turns, with the
// window system's own events in between. Copies share the queue. The context
// object must outlive every thread that posts: the shell keeps it for the
// life of the process (tests stop their runtime before the shell goes).

#include <QtCore/QObject>
#include <QtCore/QMetaObject>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "shell/qt/main_queue.h"

namespace kestavon::desktop::qt {

class MainThread {
public:
    explicit MainThread(QObject* context, MainQueueLimits limits = {})
        : context_(context), queue_(std::make_shared<MainQueue>(limits)) {}

    // Work that is never dropped.
    template <class F>
    void post(F f) const {
        if (queue_->push_task(MainTask(std::move(f)))) schedule();
    }
    // An event for the pages, `bytes` large, that the queue may drop or
    // replace as `weight` says (main_queue.h).
    template <class F>
    void post_event(std::size_t bytes, EventWeight weight, std::string key, F deliver) const {
        if (queue_->push_event(MainTask(std::move(deliver)), bytes, weight, std::move(key))) schedule();
    }
    MainQueue::Counts counts() const { return queue_->counts(); }

private:
    void schedule() const { schedule(context_, queue_); }
    static void schedule(QObject* context, std::shared_ptr<MainQueue> queue) {
        QMetaObject::invokeMethod(
            context,
            [context, queue] {
                if (queue->run_turn()) schedule(context, queue);
            },
            Qt::QueuedConnection);
    }

    QObject* context_;
    std::shared_ptr<MainQueue> queue_;
};

// The one completion of a wait on the main thread. Called at most once (later
// calls do nothing); when the last copy goes uncalled, as when the shell drops
// the work, the waiting task still resumes, with the fallback value.
template <class T>
class Completion {
public:
    Completion(std::function<void(T)> deliver, T fallback)
        : state_(std::make_shared<State>(std::move(deliver), std::move(fallback))) {}

    void operator()(T value) const {
        if (!state_->done.exchange(true)) state_->deliver(std::move(value));
    }

private:
    struct State {
        State(std::function<void(T)> d, T f) : deliver(std::move(d)), fallback(std::move(f)) {}
        ~State() {
            if (!done.exchange(true)) deliver(std::move(fallback));
        }
        std::function<void(T)> deliver;
        T fallback;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

// Runs work(Completion<T>) on the main thread and waits, without blocking any
// thread, for the completion; the task resumes on its own executor.
template <class T, class Work>
asio::awaitable<T> await_main(const MainThread& main, T fallback, Work work) {
    auto initiate = [&main, fallback = std::move(fallback), work = std::move(work)](auto handler) mutable {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        std::function<void(T)> deliver = [tracked, shared](T value) {
            asio::post(tracked, [shared, value = std::move(value)]() mutable { std::move(*shared)(std::move(value)); });
        };
        Completion<T> done(std::move(deliver), std::move(fallback));
        main.post([work = std::move(work), done]() mutable { work(done); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

}  // namespace kestavon::desktop::qt
