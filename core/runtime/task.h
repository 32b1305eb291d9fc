#pragma once
// Spawned tasks with a handle that can abort them and await their outcome.
//
// Every task runs on a strand of its own over the given executor, so the
// task's coroutine and its cancellation never run concurrently with each
// other even on a multi-threaded io_context.
//
// - spawn() never runs any of the task inline; it starts on the strand later.
// - abort() requests terminal cancellation: the operation the task is waiting
//   in fails with operation_aborted, and so does every later one. A task that
//   has not started yet never runs.
// - join() yields the task's value, or its failure as a value: Aborted, or the
//   exception it ended with. Exceptions are never dropped silently: a task that
//   ends with an exception nobody joins is logged (target kestavon_runtime).
// - Dropping a TaskHandle detaches the task; a ScopedTask aborts it instead.
//
// g++ 12 pitfalls in coroutines (seen on this toolchain):
// - A lambda or aggregate temporary with a non-trivial destructor that is
//   created in a statement containing co_await is destroyed twice (memory
//   corruption), whatever it is passed to: `co_await f([s = std::string()]{})`
//   or `co_await g(Agg{...})`. Bind it to a named variable first and pass
//   std::move(name). Lambdas capturing only references are harmless.
//   The same holds for a named aggregate or lambda whose initialiser contains
//   the co_await (`Agg a{s, co_await f()};`, `co_return Agg{s, co_await f()};`):
//   compute the awaited value into a local first. Classes built by a
//   constructor (std::string, std::pair, std::function, asio::awaitable) are
//   not affected, but a lambda temporary converted to std::function is;
//   std::array and any other braced aggregate are affected too.
// - No default arguments on coroutines.
// - SCOPED_TRACE must not span a co_await (its stack is per thread).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/detail/wait_list.h"
#include "runtime/result.h"

namespace kestavon::rt {

class TaskFailure {
public:
    enum class Kind {
        Aborted,    // abort() took effect
        Exception,  // the task ended with an exception of its own
    };
    static TaskFailure aborted(std::exception_ptr e) { return {Kind::Aborted, std::move(e)}; }
    static TaskFailure exception(std::exception_ptr e) { return {Kind::Exception, std::move(e)}; }

    Kind kind() const { return kind_; }
    bool is_aborted() const { return kind_ == Kind::Aborted; }
    const std::exception_ptr& exception_ptr() const { return exception_; }
    // "abgebrochen", or the exception's what() text.
    std::string description() const;
    [[noreturn]] void rethrow() const;

private:
    TaskFailure(Kind k, std::exception_ptr e) : kind_(k), exception_(std::move(e)) {}
    Kind kind_;
    std::exception_ptr exception_;
};

namespace detail {

void log_unobserved_task_failure(const std::string& name, const TaskFailure& failure);

template <class T>
struct TaskState final : GuardedWaitOwner {
    using Outcome = Result<T, TaskFailure>;

    TaskState(asio::strand<asio::any_io_executor> s, std::string n)
        : strand(std::move(s)), name(std::move(n)) {}

    std::optional<Outcome> outcome;
    bool handle_alive = true;
    bool taken = false;
    std::atomic<bool> abort_requested{false};

    // Touched only on the strand.
    asio::cancellation_signal signal;
    bool body_done = false;

    const asio::strand<asio::any_io_executor> strand;
    const std::string name;

    // On the strand, when the task's body has ended.
    void finish(Outcome o) {
        body_done = true;
        Wakeups woken;
        std::unique_lock lock(m);
        outcome.emplace(std::move(o));
        const bool report = !handle_alive && !outcome->ok() && !outcome->error().is_aborted();
        woken.add_all(waiters);
        lock.unlock();
        woken.flush();
        if (report) log_unobserved_task_failure(name, outcome->error());
    }

    void request_abort(const std::shared_ptr<TaskState>& self) {
        abort_requested = true;
        asio::post(strand, [self] {
            if (!self->body_done) self->signal.emit(asio::cancellation_type::terminal);
        });
    }
};

template <class T, class F>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, F f) {
    using Outcome = typename TaskState<T>::Outcome;
    std::optional<Outcome> outcome;
    try {
        if (st->abort_requested) throw asio::system_error(asio::error::operation_aborted);
        if constexpr (std::is_void_v<T>) {
            co_await f();
            outcome.emplace();
        } else {
            outcome.emplace(co_await f());
        }
    } catch (...) {
        auto e = std::current_exception();
        outcome.emplace(err(st->abort_requested ? TaskFailure::aborted(e) : TaskFailure::exception(e)));
    }
    st->finish(std::move(*outcome));
}

// Inside a task the current executor is the task's strand. A strand made on
// top of it would run everything of the new task within the spawner's
// strand, one after the other; the new task gets a strand beside it instead.
inline asio::any_io_executor beneath_task_strand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
    using type = T;
};

}  // namespace detail

template <class T>
class TaskHandle {
public:
    using value_type = T;

    TaskHandle(TaskHandle&& o) noexcept : st_(std::move(o.st_)) {}
    TaskHandle& operator=(TaskHandle&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() { release(); }

    // Requests terminal cancellation of the task; returns at once. Harmless
    // after the task has finished.
    void abort() {
        if (st_) st_->request_abort(st_);
    }

    bool is_finished() const {
        std::lock_guard lock(st_->m);
        return st_->outcome.has_value();
    }

    // Waits for the task to end and yields its outcome. Call once. Throws
    // asio::system_error(operation_aborted) when the waiting coroutine is
    // cancelled; the task goes on and can be joined again.
    asio::awaitable<Result<T, TaskFailure>> join() {
        auto& s = *st_;
        co_await detail::park(st_, s.m, s.waiters, 0, nullptr, [&] { return s.outcome.has_value(); });
        std::lock_guard lock(s.m);
        s.taken = true;
        co_return std::move(*s.outcome);
    }

    // Made by spawn().
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

private:
    void release() {
        if (!st_) return;
        std::unique_lock lock(st_->m);
        st_->handle_alive = false;
        const bool report =
            st_->outcome && !st_->taken && !st_->outcome->ok() && !st_->outcome->error().is_aborted();
        lock.unlock();
        if (report) detail::log_unobserved_task_failure(st_->name, st_->outcome->error());
        st_.reset();
    }

    std::shared_ptr<detail::TaskState<T>> st_;
};

// A task that is aborted when its handle goes away: for helpers that must not
// outlive what started them (one task per candidate of a race, for example).
template <class T>
class ScopedTask {
public:
    ScopedTask(TaskHandle<T>&& h) : h_(std::move(h)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& o) noexcept {
        if (this != &o) {
            h_.abort();
            h_ = std::move(o.h_);
        }
        return *this;
    }
    ~ScopedTask() { h_.abort(); }

    void abort() { h_.abort(); }
    bool is_finished() const { return h_.is_finished(); }
    asio::awaitable<Result<T, TaskFailure>> join() { return h_.join(); }

private:
    TaskHandle<T> h_;
};

// Runs `f()` (a callable returning an asio::awaitable) as a task on a strand
// of `ex` (of the executor beneath, when `ex` is the strand of the calling
// task: tasks run beside each other, never within one another's strand).
// The callable, with everything it captures, lives until the task ends.
// `name` appears in the log when a failure goes unobserved.
template <class F>
auto spawn(const asio::any_io_executor& ex, F&& f, std::string name) {
    using Fn = std::decay_t<F>;
    using T = typename detail::awaitable_value<std::invoke_result_t<Fn&>>::type;
    auto strand = asio::make_strand(detail::beneath_task_strand(ex));
    auto st = std::make_shared<detail::TaskState<T>>(strand, std::move(name));
    // Posted, never started inline: the caller may hold locks the task takes.
    asio::post(strand, [st, fn = Fn(std::forward<F>(f))]() mutable {
        asio::co_spawn(st->strand, detail::run_task<T, Fn>(st, std::move(fn)),
                       asio::bind_cancellation_slot(st->signal.slot(),
                                                    asio::bind_executor(st->strand, [](std::exception_ptr e) {
                                                        // run_task catches everything the task throws;
                                                        // only a failure of the runtime itself gets here.
                                                        if (e) std::rethrow_exception(e);
                                                    })));
    });
    return TaskHandle<T>(std::move(st));
}

template <class F>
auto spawn(const asio::any_io_executor& ex, F&& f) {
    return spawn(ex, std::forward<F>(f), std::string("task"));
}

}  // namespace kestavon::rt
