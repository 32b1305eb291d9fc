#pragma once
// A controlled session under test: real QUIC on loopback to a scripted
// controller, the fake platform backend, an access handler that answers as
// the test says, and limits shrunk so that time-outs come quickly.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/virtual_clock.h"
#include "runtime/watch.h"
#include "session/controlled_session.h"
#include "support/general/virtual_time.h"
#include "support/remote/fake_backend.h"
#include "support/session/scripted_controller.h"

namespace kestavon::session::testing {

using namespace std::chrono_literals;

// Answers access requests as told and keeps every request it was given.
class ScriptedAccessHandler final : public session::AccessHandler {
public:
    enum class Answer { Allow, Deny, Never };

    void answer(Answer a, protocol::Permissions p = {}) {
        std::lock_guard lock(m_);
        answer_ = a;
        permissions_ = std::move(p);
    }
    std::vector<session::AccessRequest> requests() const {
        std::lock_guard lock(m_);
        return requests_;
    }

    session::PendingDecision decide(session::AccessRequest request) override {
        std::lock_guard lock(m_);
        requests_.push_back(std::move(request));
        asked_.send(requests_.size());
        return decision(answer_, permissions_, waiting_);
    }
    // Decisions that have begun waiting and not ended yet (an owner who
    // never answers).
    int waiting() const { return waiting_->now(); }
    // Until exactly `n` decisions wait, or `limit` passed (false).
    asio::awaitable<bool> until_waiting(int n, std::chrono::milliseconds limit) {
        auto seen = waiting_->changes.subscribe();
        auto wait = [&]() -> asio::awaitable<void> {
            while (seen.get_and_mark_seen() != n) (void)co_await seen.changed();
        };
        co_return (co_await rt::with_timeout(limit, wait())).ok();
    }

    // Until `n` requests came, or `limit` passed (false).
    asio::awaitable<bool> until_asked(std::size_t n, std::chrono::milliseconds limit) {
        auto seen = asked_.subscribe();
        auto wait = [&]() -> asio::awaitable<void> {
            while (seen.get_and_mark_seen() < n) (void)co_await seen.changed();
        };
        co_return (co_await rt::with_timeout(limit, wait())).ok();
    }

private:
    struct Waiting {
        int now() const {
            std::lock_guard lock(m);
            return n;
        }
        void add(int d) {
            std::lock_guard lock(m);
            n += d;
            changes.send(n);
        }
        mutable std::mutex m;
        int n = 0;
        rt::WatchSender<int> changes{0};
    };

    static session::PendingDecision decision(Answer a, protocol::Permissions p, std::shared_ptr<Waiting> waiting) {
        if (a == Answer::Never) {
            waiting->add(1);
            struct Ended {
                Waiting& w;
                ~Ended() { w.add(-1); }
            } ended{*waiting};
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (a == Answer::Allow) co_return session::AccessDecision::allow(std::move(p));
        co_return session::AccessDecision::deny();
    }

    mutable std::mutex m_;
    Answer answer_ = Answer::Deny;
    protocol::Permissions permissions_;
    std::vector<session::AccessRequest> requests_;
    rt::WatchSender<std::size_t> asked_{std::size_t{0}};
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

inline protocol::Permissions permissions(bool remote_control, bool view_only, bool clipboard = false,
                                         bool restart = false, bool shutdown = false) {
    protocol::Permissions p;
    p.set_remote_control(remote_control);
    p.set_view_only(view_only);
    p.set_clipboard(clipboard);
    p.set_restart(restart);
    p.set_shutdown(shutdown);
    return p;
}

inline Timings quick_timings() {
    Timings t;
    // The opening's limits: ample where a test runs on the steady clock (a
    // loaded machine may stall for a while), and a millisecond apart, so a
    // test on a virtual clock tells by its limit which wait the opening has
    // reached.
    t.control_stream = 10'000ms;
    t.hello = 10'001ms;
    t.auth_proof = 10'002ms;
    t.pake_confirmation = 10'003ms;
    t.owner_decision = 10'004ms;
    t.streaming_stop = 500ms;
    t.stats_interval = 100ms;
    return t;
}

using SessionResult = rt::Result<void, SessionError>;

// One running controlled session and the controller talking to it.
struct Session {
    explicit Session(testsupport::DevicePair p) : pair(std::move(p)) {}

    testsupport::DevicePair pair;
    std::unique_ptr<testsupport::ScriptedController> controller;
    std::optional<rt::Receiver<SessionEvent>> events;
    std::optional<rt::Sender<CallSignal>> calls;  // reset to disconnect locally
    std::optional<rt::TaskHandle<SessionResult>> task;

    // The session's result, within `limit`; throws when it does not end.
    asio::awaitable<SessionResult> result(std::chrono::milliseconds limit = 5s) {
        auto joined = co_await rt::with_timeout(limit, task->join());
        if (!joined.ok()) throw std::runtime_error("die Session endet nicht");
        if (!joined->ok()) throw std::runtime_error("Session-Task: " + joined->error().description());
        co_return std::move(*joined).value();
    }

    // The events emitted so far.
    std::vector<SessionEvent> events_so_far() {
        std::vector<SessionEvent> out;
        for (auto e = events->try_receive(); e.ok(); e = events->try_receive()) out.push_back(std::move(e).value());
        return out;
    }

    // The next event, within `limit`.
    asio::awaitable<std::optional<SessionEvent>> next_event(std::chrono::milliseconds limit) {
        auto e = co_await rt::with_timeout(limit, events->receive());
        if (!e.ok()) co_return std::nullopt;
        co_return std::move(e).value();
    }
};

class ControlledSessionTest : public ::testing::Test {
protected:
    ControlledSessionTest() {
        context_.access_handler = access_;
        context_.backend = backend_;
        context_.lockout = lockout_;
        context_.timings = quick_timings();
    }

    void use_backend(testsupport::FakeBackendConfig config) {
        backend_ = std::make_shared<testsupport::FakeBackend>(std::move(config));
        context_.backend = backend_;
    }
    void set_password(std::string_view password) { context_.access_password = identity::secret_copy(password); }

    // Connects a controller and starts the controlled session on the other
    // end; `before` sees the pair first (to lock a controller out, say).
    asio::awaitable<std::unique_ptr<Session>> start() { return start(std::function<void(testsupport::DevicePair&)>{}); }
    // `before` sees the connected pair before the session starts.
    asio::awaitable<std::unique_ptr<Session>> start(std::function<void(testsupport::DevicePair&)> before) {
        const net::Timings transport{};
        testsupport::DevicePair pair = co_await testsupport::connect_devices(transport);
        auto s = std::make_unique<Session>(std::move(pair));
        if (before) before(s->pair);
        s->controller = std::make_unique<testsupport::ScriptedController>(s->pair.controller,
                                                                      s->pair.controller_key.public_key());
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        auto [calls_tx, calls_rx] = rt::channel<CallSignal>(32);
        s->events.emplace(std::move(events_rx));
        s->calls.emplace(std::move(calls_tx));

        SessionContext context = context_;
        context.own_key = s->pair.controlled_key.public_key();
        auto body = [connection = s->pair.controlled, context = std::move(context), events = std::move(events_tx),
                     calls = std::move(calls_rx)]() mutable {
            return run_controlled_session(connection, std::move(context), events, std::move(calls));
        };
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        s->task.emplace(rt::spawn(ex, std::move(body), "controlled session"));
        co_return s;
    }

    // Runs a test body on the runtime; fails the test on an exception.
    void run(std::function<asio::awaitable<void>()> body) {
        auto outcome = runtime_.block_on([&]() -> asio::awaitable<void> { co_await body(); });
        if (!outcome.ok()) FAIL() << outcome.error().description();
    }

    rt::Runtime runtime_{rt::RuntimeOptions{2, 2}};
    std::shared_ptr<testsupport::FakeBackend> backend_ = std::make_shared<testsupport::FakeBackend>();
    std::shared_ptr<security::Lockout> lockout_ = std::make_shared<security::Lockout>();
    std::shared_ptr<ScriptedAccessHandler> access_ = std::make_shared<ScriptedAccessHandler>();
    SessionContext context_;
};

// The opening on a virtual clock that moves only when a test lets one of its
// limits run out (expire): no other wait ever times out, however slowly the
// machine runs the opening. A session that goes on to stream waits for ever
// on that clock between pictures: one picture goes out.
class ControlledOpeningTest : public ControlledSessionTest {
protected:
    ControlledOpeningTest() { context_.timings.clock = &clock_; }
    ~ControlledOpeningTest() override { clock_.abandon_sleepers(); }

    // Lets the opening's wait with `limit` run out, once the session waits so.
    asio::awaitable<void> expire(std::chrono::milliseconds limit) {
        return testsupport::expire(clock_, limit);
    }

    rt::VirtualClock clock_;
};

}  // namespace kestavon::session::testing
