#pragma once
// Carrying work from the runtime's threads to Qt's main thread, and results
// back to a waiting task.
//
// Every post lands in the main thread's one queue of posted events, so calls
// from all threads are carried out in the order they were made. The context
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
#include <utility>

namespace kestavon::desktop::qt {

class MainThread {
public:
    explicit MainThread(QObject* context) : context_(context) {}

    template <class F>
    void post(F f) const {
        QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
    }

private:
    QObject* context_;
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
