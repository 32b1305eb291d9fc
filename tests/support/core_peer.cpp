// A whole device for the tests and benchmarks that run cores in network
// namespaces: a started core on the fake platform backend, driven by lines on
// standard input and reporting on standard output. mDNS is the system's (a
// namespace's own avahi daemon, where the harness starts one).
//
//   kestavon_core_peer [--name N] [--server HOST:PORT --server-key HEX64]
//                      [--password PW] [--device-id N] [--approve yes|no]
//                      [--fast yes|no]
//
// Prints, one line each:
//   started FINGERPRINT PORT
//   registered ID
//   rendezvous online REFLEXIVE | rendezvous offline DETAIL
//   session ID ROLE EVENT-JSON            every event of every session
//   connected ID PATH MILLISECONDS        answer to connect (time to Active)
//   failed CODE MESSAGE                   answer to connect
//   frames ID COUNT | injected COUNT | disconnected ID | bye
// Reads:
//   connect TARGET [PASSWORD]   frames ID COUNT   input ID   injected
//   disconnect ID               quit

#include <asio/this_coro.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "identity/volatile_key_store.h"
#include "net/connect/rendezvous_address.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/connect.h"
#include "service/core_start.h"
#include "session/session_json.h"
#include "support/general/server_program.h"
#include "support/remote/fake_backend.h"
#include "support/session/allowing_access_handler.h"

namespace {

using namespace kestavon;
using namespace std::chrono_literals;

std::mutex print_mu;
// Coroutines on runtime threads and the command loop all print through here. The lock keeps their
// lines whole, and std::endl flushes so that a harness reading a pipe sees a line at once.
void say(const std::string& line) {
    std::lock_guard lock(print_mu);
    std::cout << line << std::endl;
}

// An empty optional means the option was not given, which main treats differently from a given
// value.
struct Args {
    std::string name = "Peer";
    std::optional<std::string> server;
    std::optional<identity::PublicKey> server_key;
    std::optional<std::string> password;
    std::optional<std::uint64_t> device_id;
    bool approve = false;
    bool fast = true;
};

// Shortens the rendezvous waits so that tests of lost and regained connections finish quickly; the
// remaining timings keep their defaults.
core::Timings timings_for(bool fast) {
    core::Timings t;
    if (!fast) return t;
    t.rendezvous_retry_start = 200ms;
    t.rendezvous_retry_cap = 1'000ms;
    t.rendezvous_reregister = 100ms;
    t.rendezvous_lost_retry = 200ms;
    return t;
}

const char* role_name(core::SessionRole r) {
    return r == core::SessionRole::Controller ? "controller" : "controlled";
}

// Runs until the event channel closes. Any other receive error is passed over and the loop goes on
// with the next event. Events of kinds not handled below print nothing.
asio::awaitable<void> report_events(core::CoreEventReceiver rx) {
    for (;;) {
        auto e = co_await rx.receive();
        if (!e) {
            if (e.error().kind() == rt::BroadcastError::Kind::Closed) co_return;
            continue;
        }
        if (auto* r = std::get_if<core::event::Registered>(&*e)) {
            say("registered " + std::to_string(r->device_id));
        } else if (auto* rv = std::get_if<core::event::Rendezvous>(&*e)) {
            say(rv->online ? "rendezvous online " + rv->reflexive_addr.value_or("")
                           : "rendezvous offline " + rv->detail.value_or(""));
        } else if (auto* s = std::get_if<core::event::Session>(&*e)) {
            say("session " + std::to_string(s->id) + " " + role_name(s->role) + " " +
                session::to_json_text(s->event));
        }
    }
}

// Takes its arguments by value, because the coroutine frame must own them: the command loop has
// moved on to other lines by the time it resumes.
asio::awaitable<void> run_connect(core::Core core, std::string target, std::optional<std::string> password) {
    const auto started = std::chrono::steady_clock::now();
    auto r = co_await core::session_connect(core, target, std::move(password));
    // Measured before the summary is requested, so the figure covers session_connect alone.
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!r) {
        say("failed " + r.error().code + " " + r.error().message);
        co_return;
    }
    auto summary = co_await core.session_summary(*r);
    // "none" stands for a summary that could not be had as well as for one without a path.
    const std::string path =
        summary && summary->path ? std::string(session::json_name(*summary->path)) : "none";
    std::ostringstream out;
    out << "connected " << *r << " " << path << " " << ms;
    say(out.str());
}

// Answers with the number of frames received, which is below the wanted count when the stream ends
// or stalls.
asio::awaitable<void> count_frames(core::Core core, std::uint64_t id, int wanted) {
    auto frames = co_await core.take_frames(id);
    if (!frames) {
        // A refused stream still gets an answer line, so a harness waiting for one is not left
        // hanging.
        say("frames " + std::to_string(id) + " 0");
        co_return;
    }
    int got = 0;
    while (got < wanted) {
        // The ten seconds start anew for each frame. The outer result tells of the timeout, the
        // inner one of the stream itself; either failing ends the count.
        auto f = co_await rt::with_timeout(10s, frames->receive());
        if (!f || !*f) break;
        ++got;
    }
    say("frames " + std::to_string(id) + " " + std::to_string(got));
}

// Sends one fixed mouse move. The answer reports the outcome of send_session_command on this side;
// what a peer's backend accepted is asked for there with "injected".
asio::awaitable<void> send_input(core::Core core, std::uint64_t id) {
    protocol::InputEvent event;
    // Both calls fill the same nested message, which the first one creates.
    event.mutable_mouse_move()->set_x(0.5f);
    event.mutable_mouse_move()->set_y(0.25f);
    session::SessionCommand command = session::command::Input{std::move(event)};
    auto r = co_await core.send_session_command(id, std::move(command));
    say(r ? "input sent" : "input failed " + r.error().display());
}

// The callback returns an error text for a flag it refuses and nothing for one it accepts.
bool parse(int argc, char** argv, Args& a) {
    return testsupport::parse_options(
        argc, argv,
        "kestavon_core_peer [--name N] [--server HOST:PORT --server-key HEX64] [--password PW] "
        "[--device-id N] [--approve yes|no] [--fast yes|no]",
        [&a](const std::string& flag, const std::string& value) -> std::optional<std::string> {
            if (flag == "--name") {
                a.name = value;
            } else if (flag == "--server") {
                a.server = value;
            } else if (flag == "--server-key") {
                a.server_key = net::parse_server_key(value);
                if (!a.server_key) return "bad --server-key";
            } else if (flag == "--password") {
                a.password = value;
            } else if (flag == "--device-id") {
                a.device_id = std::stoull(value);
            } else if (flag == "--approve") {
                // Anything but "yes" counts as no, here and for --fast, so "--fast true" turns the
                // short timings off.
                a.approve = value == "yes";
            } else if (flag == "--fast") {
                a.fast = value == "yes";
            } else {
                return "unknown option " + flag;
            }
            return std::nullopt;
        });
}

}  // namespace

// Exits with 2 for bad options or a bad server address, 1 when the core does not start or gives no
// status, and 0 after "quit" or the end of input.
int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) return 2;
    // Declared ahead of the store, the backend and the core, so it is destroyed after them.
    rt::Runtime runtime(rt::RuntimeOptions{4, 2});
    // Password and device ID are put into the store before the core starts with it, so they are
    // there from the beginning.
    auto store = std::make_shared<identity::VolatileKeyStore>();
    if (args.password)
        (void)store->store_secret(identity::kAccessPasswordSecret, identity::as_bytes(*args.password));
    if (args.device_id) (void)store->store_device_id(*args.device_id);
    testsupport::FakeBackendConfig backend_config;
    // About 30 frames a second.
    backend_config.frame_interval = 33ms;
    auto backend = std::make_shared<testsupport::FakeBackend>(std::move(backend_config));

    core::CoreConfig config;
    config.device_label = args.name;
    config.key_store = store;
    // Hands the core the same backend object that main keeps, which is how "injected" can later
    // read the calls made on it.
    config.make_backend = [backend] { return backend; };
    config.timings = timings_for(args.fast);
    // Both options are needed: with just one of them the core starts without a rendezvous server.
    if (args.server && args.server_key) {
        auto address = net::RendezvousAddress::parse(*args.server);
        if (!address) {
            std::cerr << address.error() << "\n";
            return 2;
        }
        config.rendezvous = net::RendezvousConfig{*address, *args.server_key};
    }
    auto started = runtime.block_on([&]() -> asio::awaitable<rt::Result<core::Core, core::UiError>> {
        co_return co_await core::start(runtime.executor(), std::move(config));
    });
    // Two layers: the outer result belongs to block_on, the inner one to core::start, hence the
    // double dereference below.
    if (!started || !*started) {
        std::cerr << "start failed\n";
        return 1;
    }
    core::Core core = std::move(**started);
    // Set before "started" is printed, so a harness that waits for that line before connecting
    // finds the handler in place.
    if (args.approve) {
        (void)runtime.block_on([&]() -> asio::awaitable<void> {
            co_await core.set_access_handler(std::make_shared<testsupport::AllowingAccessHandler>(testsupport::remote_control_only()));
        });
    }
    // Every event since the core's start: the registration may be over before
    // this line runs, and the tests wait for its "registered" line.
    auto reporter =
        runtime.spawn([rx = core.subscribe_from_start()]() mutable { return report_events(std::move(rx)); },
                      "report_events");
    auto status =
        runtime.block_on([&]() -> asio::awaitable<core::CoreStatus> { co_return co_await core.status(); });
    if (!status) {
        std::cerr << "status failed\n";
        return 1;
    }
    // The reporter is already running, so a "registered" line may come out ahead of this one.
    say("started " + status->fingerprint + " " + std::to_string(status->local_addr.port()));

    std::string line;
    // One command per line. The end of input acts like "quit", and an unknown verb is ignored
    // without an answer.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "connect") {
            std::string target, password;
            in >> target;
            std::optional<std::string> pw;
            // The password is a single word, as extraction stops at white space; without one, pw
            // stays empty.
            if (in >> password) pw = password;
            // The loop does not wait for the connect, so several can run at once and their answers
            // may come in another order than the commands. The lambda is no coroutine itself: it
            // passes copies on to run_connect, whose frame keeps them after the lambda is gone.
            runtime.spawn([core, target, pw] { return run_connect(core, target, pw); }, "connect");
        } else if (verb == "frames") {
            std::uint64_t id = 0;
            // A missing number stays 0: "frames 7" asks for no frames and is answered "frames 7
            // 0".
            int count = 0;
            in >> id >> count;
            runtime.spawn([core, id, count] { return count_frames(core, id, count); }, "frames");
        } else if (verb == "input") {
            std::uint64_t id = 0;
            in >> id;
            runtime.spawn([core, id] { return send_input(core, id); }, "input");
        } else if (verb == "injected") {
            int accepted = 0;
            // Refused calls are recorded as well, so the accepted ones are counted out.
            for (const auto& call : backend->injections()) accepted += call.accepted ? 1 : 0;
            say("injected " + std::to_string(accepted));
        } else if (verb == "disconnect") {
            // Unlike the spawned commands this one blocks the loop, so the answer follows the
            // finished disconnect and precedes any later command.
            std::uint64_t id = 0;
            in >> id;
            (void)runtime.block_on([&]() -> asio::awaitable<void> { co_await core.disconnect_session(id); });
            say("disconnected " + std::to_string(id));
        } else if (verb == "quit") {
            break;
        }
    }
    (void)runtime.block_on([&]() -> asio::awaitable<void> { co_await core::shutdown(core); });
    // Printed after the shutdown has returned, so a harness can take it as the end of the core's
    // work.
    say("bye");
    // Ends the reporter even if it is still waiting for an event, rather than relying on the
    // channel having closed.
    reporter.abort();
    return 0;
}
