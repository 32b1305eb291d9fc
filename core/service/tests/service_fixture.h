/*
 * Builds the surroundings of a core under test and records what the core publishes. A bed owns one
 * runtime; its timings and server options are read when a server or a config is made, so a test
 * changes them before that. From a config the test either gets a core through the real start or
 * assembles one by hand with no task running. An event log takes a receiver, collects in its own
 * task and is queried from the test thread through a mutex.
 */
#pragma once
// What the tests of registration, the rendezvous loop, the offers and the
// outgoing connect share: shrunk timings, a runtime, the test rendezvous
// server, cores started or assembled bare (nothing running but what the test
// calls), and a log of core events stamped as they arrive.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_bed.h"
#include "identity/device_key.h"
#include "net/connect/rendezvous_client.h"
#include "net/quic/endpoint.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "scripted_key_store.h"
#include "service/core.h"
#include "service/core_start.h"
#include "service/core_state.h"
#include "service/rendezvous_loop.h"
#include "support/general/eventually.h"
#include "support/net/rendezvous_server.h"

namespace kestavon::core::testing {

using testsupport::eventually;

// Every limit these tests may wait on, shrunk.
inline Timings fast_timings() {
    using std::chrono::milliseconds;
    // The longest limit here is 4 s, below the default waits of the helpers further down (5 s for
    // events, 10 s for a task), so a limit that runs out in the core shows before the test itself
    // gives up.
    Timings t;
    t.net.idle_timeout = milliseconds(4'000);
    // A quarter of the idle timeout, so a quiet but living connection is refreshed before it
    // counts as idle.
    t.net.keep_alive = milliseconds(1'000);
    t.net.handshake_timeout = milliseconds(3'000);
    t.net.close_grace = milliseconds(300);
    t.net.lan_settle = milliseconds(300);
    t.net.lan_poll = milliseconds(20);
    t.net.mdns_withdraw_wait = milliseconds(200);
    t.net.rendezvous_exchange = milliseconds(700);
    t.net.punch_race = milliseconds(1'000);
    t.net.relay_reply_wait = milliseconds(120);
    t.net.relay_bind_total = milliseconds(2'000);
    t.net.relay_accept = milliseconds(1'500);
    t.rendezvous_retry_start = milliseconds(60);
    t.rendezvous_retry_cap = milliseconds(500);
    t.rendezvous_reregister = milliseconds(30);
    t.rendezvous_lost_retry = milliseconds(60);
    t.probe_key_hold = milliseconds(300);
    t.offer_wait = milliseconds(1'500);
    t.shutdown_drain = milliseconds(1'000);
    return t;
}

// Every core event a receiver gets, with the moment it arrived, collected by
// a task of its own.
class EventLog {
public:
    // The task holds its own reference to the shared state, so what it writes to stays valid
    // however the log and the task end relative to each other.
    EventLog(const asio::any_io_executor& ex, CoreEventReceiver rx)
        : state_(std::make_shared<State>()),
          collector_(rt::spawn(
              ex,
              [state = state_, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                  for (;;) {
                      auto e = co_await rx.receive();
                      if (!e) {
                          // Only a closed channel ends the collector. Events lost to a lag are
                          // missing from the log, so counts and gaps cover what was received.
                          if (e.error().kind() == rt::BroadcastError::Kind::Closed) co_return;
                          continue;  // lagged: the next one follows
                      }
                      // Taken after the wait for the event and released before the next one, so
                      // the mutex is never held across a suspension.
                      std::lock_guard lock(state->m);
                      state->seen.push_back({std::move(*e), std::chrono::steady_clock::now()});
                  }
              },
              "event_log")) {}

    // Copies the matching events out under the lock, in order of arrival; the result does not grow
    // with later events.
    template <class E>
    std::vector<E> of() const {
        std::lock_guard lock(state_->m);
        std::vector<E> out;
        for (auto& s : state_->seen)
            if (auto* x = std::get_if<E>(&s.event)) out.push_back(*x);
        return out;
    }
    // Milliseconds between consecutive events of kind E.
    template <class E>
    std::vector<long> gaps_ms() const {
        std::lock_guard lock(state_->m);
        std::vector<std::chrono::steady_clock::time_point> at;
        for (auto& s : state_->seen)
            if (std::holds_alternative<E>(s.event)) at.push_back(s.at);
        std::vector<long> out;
        for (std::size_t i = 1; i < at.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(state_->m);
        return state_->seen.size();
    }
    // Satisfied by n or more events, so a test that needs an exact count must check it separately.
    template <class E>
    bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return eventually([&] { return of<E>().size() >= n; }, limit);
    }

private:
    struct Seen {
        CoreEvent event;
        std::chrono::steady_clock::time_point at;
    };
    struct State {
        mutable std::mutex m;
        std::vector<Seen> seen;
    };
    // Must stay declared before the collector, whose initialiser copies this pointer.
    std::shared_ptr<State> state_;
    rt::ScopedTask<void> collector_;
};

class ServiceBed {
public:
    ServiceBed() : runtime_(rt::RuntimeOptions{3, 2}) {}

    rt::Runtime& runtime() { return runtime_; }
    asio::any_io_executor executor() { return runtime_.executor(); }

    // Blocks the calling thread until the task ends or the limit passes. Two layers come back: the
    // outer one fails when the task itself failed, and that error is rethrown; the inner one fails
    // on a timeout and becomes a runtime_error.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Capturing the task by reference works because block_on does not return before the
        // coroutine is done with it.
        auto outcome = runtime_.block_on([&task, limit]() -> asio::awaitable<rt::Result<T, rt::Elapsed>> {
            co_return co_await rt::with_timeout(limit, std::move(task));
        });
        if (!outcome) outcome.error().rethrow();
        if (!*outcome) throw std::runtime_error("test task did not finish in time");
        if constexpr (!std::is_void_v<T>) return std::move(**outcome);
    }

    // Starts the server on first use and returns the same one afterwards. Options and timings are
    // copied at that moment, so later changes to them do not reach it.
    testsupport::RendezvousServer& server() {
        if (!server_) {
            testsupport::RendezvousServer::Config config;
            config.options = server_options;
            config.timings = timings.net;
            auto s = testsupport::RendezvousServer::start(executor(), std::move(config));
            if (!s) throw std::runtime_error(s.error().message());
            server_ = std::move(*s);
        }
        return *server_;
    }
    // Starts the server if none is running yet.
    RendezvousConfig rendezvous() { return RendezvousConfig{server().address(), server().public_key()}; }

    // Passing nullopt for rv leaves the core without a rendezvous server.
    CoreConfig config(std::shared_ptr<identity::KeyStore> store, std::optional<RendezvousConfig> rv) {
        auto c = test_config("Testgerät", std::move(store));
        c.rendezvous = std::move(rv);
        c.timings = timings;
        return c;
    }

    Core start(CoreConfig c) {
        auto core = run(start_or_fail(runtime_, std::move(c)));
        if (!core) throw std::runtime_error("start failed");
        return std::move(*core);
    }

    // Runs the rendezvous loop on a bare core as start() would, kept with the
    // core's tasks: a test subscribes first and so sees every event.
    void run_rendezvous_loop(const Core& core) {
        core->tasks.keep(rt::spawn(
            executor(), [core] { return rendezvous_loop(core); }, "rendezvous_loop"));
    }

    // A state as start() assembles it, with an endpoint and, when asked, a
    // rendezvous client, but nothing running: for registration alone.
    Core bare(std::shared_ptr<identity::KeyStore> store, std::optional<RendezvousConfig> rv,
              std::optional<std::uint64_t> device_id = std::nullopt) {
        // rv is copied here, not moved, because its address and key are needed again for the
        // client below.
        auto c = config(std::move(store), rv);
        // The identity is made up on the spot and not read from the store, so the key and the ID a
        // test sees come from here.
        IdentityRecord record{device_id, "Büro", identity::DeviceKey::generate()};
        // The socket and the endpoint take the address, timings and device key from c and record,
        // so both must be built before those two are moved into the core's state.
        asio::ip::udp::socket socket(runtime_.io_context(), c.bind_addr);
        auto endpoint = net::make_endpoint(std::move(socket), record.device_key, c.timings.net);
        if (!endpoint) throw std::runtime_error(endpoint.error().message());
        auto inner = std::make_shared<CoreInner>(std::move(c), executor(), std::move(record));
        inner->endpoint = std::move(*endpoint);
        if (rv)
            inner->rendezvous_client = std::make_shared<net::RendezvousClient>(rv->address, inner->endpoint,
                                                                               rv->key, inner->timings().net);
        return Core(std::move(inner));
    }

    Timings timings = fast_timings();
    testsupport::RendezvousOptions server_options;

private:
    rt::Runtime runtime_;
    // Declared after the runtime and so destroyed before it: the server goes while its executor
    // still exists.
    std::shared_ptr<testsupport::RendezvousServer> server_;
};

}  // namespace kestavon::core::testing
