#include "session/controlled_loop.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>

#include "protocol/enum_names.h"
#include "runtime/logging.h"
#include "runtime/overloaded.h"
#include "runtime/timeout.h"
#include "session/first_ready.h"
#include "session/message_permissions.h"
#include "session/wire_input.h"

namespace kestavon::session {
namespace {

using Outcome = rt::Result<void, SessionError>;
using Message = protocol::ControlMessage;

struct FromUser {
    std::optional<CallSignal> signal;  // none: the channel closed
};
struct FromController {
    std::optional<rt::Result<Message, net::NetError>> message;
};
struct FromStreaming {
    std::optional<protocol::Stats> stats;  // none: the channel closed
};
struct StreamingEnded {
    std::optional<rt::Result<rt::Result<void, SessionError>, rt::TaskFailure>> outcome;
};
using Input = std::variant<std::monostate, FromUser, FromController, FromStreaming, StreamingEnded>;

// How the loop ends: the result, and whether the streaming task is stopped
// and waited for first.
struct Ending {
    Outcome result;
    bool teardown = true;
};

std::shared_ptr<spdlog::logger> log() {
    return rt::logger("kestavon_session::controlled");
}

enum Source : std::size_t { User, Controller, Statistics, Streaming, kSources };

class Loop {
public:
    Loop(RunningSession& s, rt::Receiver<CallSignal>& calls, rt::Sender<SessionEvent>& events, const Timings& t)
        : s_(s), calls_(calls), events_(events), timings_(t) {}

    // The four sources keep their waits across passes; only the one whose
    // item a pass took waits anew. Whatever ends the loop (its own end, a
    // failure, or the caller cancelling it), the waits still pending are
    // cancelled and awaited before anything they use is touched again.
    asio::awaitable<Outcome> run() {
        // The executor first: g++ 12 destroys a braced temporary (the array of
        // branches) twice in a statement that also awaits.
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        FirstReady<Input, kSources> sources(ex, branches());
        std::optional<Ending> ending;
        std::exception_ptr failure;
        try {
            ending = co_await serve(sources);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_await asio::this_coro::reset_cancellation_state();
        std::vector<std::pair<std::size_t, Input>> left = co_await sources.close(0);
        // Taken in the moment the loop ended, and of no use now but one: the
        // streaming task's outcome, which means it needs no stopping.
        for (auto& item : left)
            if (item.first == Streaming) streaming_finished_ = true;
        if (failure) std::rethrow_exception(failure);
        if (ending->teardown) co_await stop_streaming();
        co_return std::move(ending->result);
    }

private:
    Branches<Input, kSources> branches() {
        return {
            [this]() -> asio::awaitable<Input> {
                auto signal = co_await calls_.receive();
                co_return FromUser{std::move(signal)};
            },
            [this]() -> asio::awaitable<Input> {
                auto message = co_await net::read_control_message(s_.control.receiver());
                co_return FromController{std::move(message)};
            },
            [this]() -> asio::awaitable<Input> {
                auto stats = co_await s_.stats.receive();
                co_return FromStreaming{std::move(stats)};
            },
            [this]() -> asio::awaitable<Input> {
                auto outcome = co_await s_.streaming.join();
                co_return StreamingEnded{std::move(outcome)};
            },
        };
    }

    asio::awaitable<Ending> serve(FirstReady<Input, kSources>& sources) {
        for (;;) {
            auto [source, input] = co_await sources.next(random_start(kSources));
            std::optional<Ending> ending = co_await handle(source, input, sources);
            if (ending) co_return std::move(*ending);
        }
    }

    asio::awaitable<std::optional<Ending>> handle(std::size_t source, Input& input,
                                                  FirstReady<Input, kSources>& sources) {
        if (auto* u = std::get_if<FromUser>(&input)) co_return co_await from_user(std::move(u->signal));
        if (auto* c = std::get_if<FromController>(&input)) co_return co_await from_controller(std::move(*c->message));
        if (auto* s = std::get_if<FromStreaming>(&input)) {
            if (!s->stats) {
                sources.retire(source);  // the task has ended; its own source says how
                co_return std::nullopt;
            }
            Message m;
            *m.mutable_stats() = std::move(*s->stats);
            (void)co_await write(m);  // a lost Stats is no reason to end
            co_return std::nullopt;
        }
        if (auto* e = std::get_if<StreamingEnded>(&input)) {
            streaming_finished_ = true;
            co_return Ending{streaming_result(std::move(*e->outcome))};
        }
        co_return std::nullopt;
    }

    static Outcome streaming_result(rt::Result<rt::Result<void, SessionError>, rt::TaskFailure> outcome) {
        if (!outcome.ok()) return rt::err(SessionError::protocol("Streaming-Task: " + outcome.error().description()));
        if (!outcome->ok()) return rt::err(std::move(*outcome).error());
        // Streaming has no reason to stop while the session runs.
        return rt::err(SessionError::ended(EndReason::Error));
    }

    asio::awaitable<std::optional<Ending>> from_user(std::optional<CallSignal> signal) {
        if (!signal) {
            // The local user ended the session (or the core shuts down).
            // A peer that reads nothing does not keep the session: the Bye
            // waits only briefly.
            Message bye;
            bye.mutable_bye()->set_reason(0);
            (void)co_await rt::with_timeout(*timings_.clock, timings_.bye_wait,
                                            net::write_control_message(s_.control.send_half(), bye));
            co_return Ending{rt::err(SessionError::ended(EndReason::LocalRequest))};
        }
        Message m;
        *m.mutable_call_signal() = call_signal_to_wire(*signal);
        auto written = co_await write(m);
        if (!written.ok()) co_return Ending{rt::err(std::move(written).error()), false};
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Ending>> from_controller(rt::Result<Message, net::NetError> read) {
        if (!read.ok()) co_return Ending{rt::err(SessionError::network(std::move(read).error()))};
        const Message& m = read.value();
        switch (handling_of(m, s_.permissions)) {
            case Handling::Inject: inject(m.input_event()); break;
            case Handling::SelectMonitor: co_await command(stream::SelectMonitor{m.select_monitor().index()}); break;
            case Handling::SetQuality: {
                const auto& q = m.set_quality();
                co_await command(stream::SetQuality{q.paused(), q.max_kbps(), q.max_fps()});
                break;
            }
            case Handling::RequestKeyframe: co_await command(stream::RequestKeyframe{}); break;
            case Handling::ActionUnavailable:
                log()->info("Aktion noch nicht verfügbar other={}",
                            protocol::action_kind_name(m.request_action().action()));
                break;
            case Handling::Pong: {
                Message pong;
                pong.mutable_pong()->set_seq(m.ping().seq());
                if (m.ping().has_sent_at()) *pong.mutable_pong()->mutable_sent_at() = m.ping().sent_at();
                auto written = co_await write(pong);
                if (!written.ok()) co_return Ending{rt::err(std::move(written).error()), false};
                break;
            }
            case Handling::Bye: co_return Ending{rt::ok<SessionError>()};
            case Handling::CallSignal:
                if (auto signal = call_signal_from_wire(m.call_signal())) {
                    SessionEvent e = event::CallSignal{std::move(*signal)};
                    co_await emit_session_event(events_, std::move(e));
                }
                break;
            case Handling::Refuse:
                log()->warn("Nachricht ohne Berechtigung verworfen code={}",
                            protocol::error_code_name(protocol::ERROR_CODE_PERMISSION_DENIED));
                break;
            case Handling::Accept:
            case Handling::Ignore: break;
        }
        co_return std::nullopt;
    }

    // One control message to the controller, within timings_.control_write:
    // a controller that stopped reading its control stream fills the send
    // window, and the loop must not park on it. A write abandoned at the
    // limit handed the transport all of its frame or nothing.
    asio::awaitable<Outcome> write(const Message& m) {
        auto written = co_await rt::with_timeout(*timings_.clock, timings_.control_write,
                                                 net::write_control_message(s_.control.send_half(), m));
        if (!written.ok()) co_return rt::err(SessionError::timed_out(STEP_CONTROL_WRITE));
        if (!written->ok()) co_return rt::err(SessionError::network(std::move(*written).error()));
        co_return rt::ok<SessionError>();
    }

    void inject(const protocol::InputEvent& event) {
        if (!s_.injector) return;  // cannot happen: input is refused without an injector
        const remote::FramePlacement placement = s_.placement.get();
        auto injected = s_.injector->inject(input_from_wire(event), placement);
        if (!injected.ok()) log()->debug("Eingabe verworfen error={}", injected.error().message());
    }

    // Waits for room; a streaming task that has gone does not matter.
    asio::awaitable<void> command(StreamCommand c) { (void)co_await s_.commands.send(std::move(c)); }

    // Stop, then at most the limit for the task to finish; what it returns
    // then no longer matters. A task that is stuck keeps the session no
    // longer than the limit, also while the command channel is full.
    asio::awaitable<void> stop_streaming() {
        auto stop = [this]() -> asio::awaitable<void> {
            co_await command(stream::Stop{});
            if (!streaming_finished_) (void)co_await s_.streaming.join();
        };
        (void)co_await rt::with_timeout(*timings_.clock, timings_.streaming_stop, stop());
    }

    RunningSession& s_;
    rt::Receiver<CallSignal>& calls_;
    rt::Sender<SessionEvent>& events_;
    const Timings& timings_;
    bool streaming_finished_ = false;
};

}  // namespace

asio::awaitable<rt::Result<void, SessionError>> run_controlled_loop(RunningSession& session,
                                                                    rt::Receiver<CallSignal>& call_signals,
                                                                    rt::Sender<SessionEvent>& events,
                                                                    const Timings& timings) {
    Loop loop(session, call_signals, events, timings);
    co_return co_await loop.run();
}

}  // namespace kestavon::session
