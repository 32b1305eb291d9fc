// The driver's commands and waits: what the handles call from any thread.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/driver/driver.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net::quic {
namespace {

// What an attempt makes of the engine's answer: an error ends the wait with
// it, a value ends it with that value, and "not yet" (none, false) keeps it
// waiting for the next change.
template <class R, class T, class E>
bool settle(std::optional<R>& out, rt::Result<std::optional<T>, E> answer) {
    // An error ends the wait even where a value might still come later, so the caller gets it as
    // the operation's result and the attempt isn't run again.
    if (!answer) {
        out.emplace(rt::err(std::move(answer).error()));
        return true;
    }
    // `*answer` is the optional, not the value in it: a read that returns 0 bytes at the end of
    // the stream holds 0 and ends the wait, while an empty optional keeps it parked.
    if (!*answer) return false;
    out.emplace(std::move(**answer));
    return true;
}
// For operations with nothing to hand back: true becomes a success without a value, false keeps
// waiting.
template <class R, class E>
bool settle(std::optional<R>& out, rt::Result<bool, E> answer) {
    if (!answer) {
        out.emplace(rt::err(std::move(answer).error()));
        return true;
    }
    if (!*answer) return false;
    out.emplace();
    return true;
}

}  // namespace

// Installed in a wait's cancellation slot: the wait leaves its table on the
// strand, unless it finished first.
struct Driver::CancelWait {
    // Weak, so that a cancellation signal that outlives the driver doesn't keep it alive.
    std::weak_ptr<Driver> driver;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const {
        // Terminal, partial and total cancellation are treated alike. The wait table is
        // strand-only state, so the emitting thread just posts the id.
        if (type == asio::cancellation_type::none) return;
        if (auto d = driver.lock()) asio::post(d->strand_, [d, id = id] { d->cancel_wait(id); });
    }
};

// The queued command holds the driver itself, so it still runs if the last public pointer goes
// meanwhile: the stop is posted to the same strand, behind it. After the stop or an abandon,
// commands are dropped unrun.
template <class Command>
void Driver::post(Command command) {
    asio::post(strand_, [self = self_.lock(), command = std::move(command)]() mutable {
        if (!self || self->stopped_ || self->abandoned_) return;
        command(*self);
        self->changed();
    });
}

template <class T, class Attempt>
asio::awaitable<T> Driver::await(WaitKey key, Attempt attempt) {
    // `out` lives in this coroutine's frame, and the attempt writes to it by reference from the
    // strand. That holds because the frame stays suspended for as long as the attempt is queued or
    // parked.
    std::optional<T> out;
    auto init = [this, &out, key, &attempt](auto handler) {
        using Handler = decltype(handler);
        // Ids start at 1 and are drawn before the post, so the cancellation slot can name the wait
        // before the strand has seen it. Only uniqueness matters, hence the relaxed order.
        const std::uint64_t id = last_wait_.fetch_add(1, std::memory_order_relaxed) + 1;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Must come before the handler is moved into its parked form on the next line.
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{self_, id});
        rt::detail::ParkedPtr op = std::make_unique<rt::detail::ParkedHandler<Handler>>(std::move(handler));
        WaitTable::Attempt bound = [&out, attempt = std::move(attempt)]() mutable { return attempt(out); };
        // If the driver has gone, the handler is destroyed with this lambda instead of being
        // completed, and the waiting coroutine goes with it.
        asio::post(strand_,
                   [self = self_.lock(), id, key, bound = std::move(bound), op = std::move(op)]() mutable {
                       if (self) self->begin_wait(id, key, std::move(bound), std::move(op));
                   });
    };
    // A cancelled or stopped wait throws here, so the line below is reached only after an attempt
    // has filled `out`.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(init,
                                                                                        asio::use_awaitable);
    co_return std::move(*out);
}

void Driver::begin_wait(std::uint64_t id, WaitKey key, WaitTable::Attempt attempt, rt::detail::ParkedPtr op) {
    if (abandoned_) return;  // destroyed with its coroutine, as the executor goes
    // The loop has ended, so no later event would serve this wait.
    if (stopped_) {
        op->complete(asio::error::operation_aborted);
        return;
    }
    // Tried before parking, because the event that made the answer ready may have been served
    // already. Nothing can slip in between the try and the parking, as both run in one strand
    // handler.
    if (attempt()) {
        op->complete({});
        // The attempt may have changed the engine, for instance by queueing data or opening a
        // stream, so the loop has to write.
        changed();
        return;
    }
    waits_.park(id, key, std::move(attempt), std::move(op));
}

void Driver::cancel_wait(std::uint64_t id) {
    waits_.cancel(id);
}

// The flag is set before the wake. If the loop isn't parked, wake_loop() does nothing, and
// has_work() then sees the flag and keeps the loop from parking.
void Driver::changed() {
    work_ = true;
    wake_loop();
}

// --- the endpoint ---

rt::Result<std::shared_ptr<ConnInfo>, ConnectError> Driver::connect(const Address& remote,
                                                                    std::shared_ptr<const TlsConfig> tls,
                                                                    const char* server_name) {
    if (closing_.load()) return rt::err(ConnectError{ConnectError::Kind::EndpointStopping, ""});
    // Runs on the caller's thread, not on the strand, so it must not depend on state the strand
    // changes.
    auto dial = engine_.prepare_dial(remote, std::move(tls), server_name, stamp());
    if (!dial) return rt::err(std::move(dial).error());
    // The id is known before the dial starts. Commands the caller posts with it afterwards queue
    // behind the start and find the connection there.
    auto info = std::make_shared<ConnInfo>(dial->id(), remote);
    ConnectionReadings first;  // until the first write pass brings the transport's
    first.rtt = transport_->initial_rtt;
    info->update(remote, first);
    auto prepared = std::make_shared<Engine::PreparedDial>(std::move(*dial));
    post([prepared, info](Driver& d) {
        // From here on events and write passes can update the handle's copy, until release()
        // removes it.
        d.infos_[info->id()] = info;
        const ConnId id = d.engine_.start_dial(std::move(*prepared));
        if (auto why = d.engine_.error(id)) info->set_error(*why);
    });
    return info;
}

asio::awaitable<std::optional<std::shared_ptr<ConnInfo>>> Driver::accept() {
    using R = std::optional<std::shared_ptr<ConnInfo>>;
    auto attempt = [this](std::optional<R>& out) {
        // Asked first: once the engine is closed, a connection still waiting to be accepted is not
        // handed out.
        if (engine_.closed()) {
            out.emplace(std::nullopt);
            return true;
        }
        auto id = engine_.take_accepted();
        if (!id) return false;
        out.emplace(adopt_accepted(*id));
        return true;
    };
    co_return co_await await<R>(WaitKey{0, WaitKind::Accept}, std::move(attempt));
}

void Driver::close_all(std::uint64_t code, std::string reason) {
    // Set on the caller's thread, so a connect() right after this call fails without waiting for
    // the strand.
    closing_.store(true);
    post([code, reason = std::move(reason)](Driver& d) {
        d.engine_.close_all(code, reason, d.stamp());
        // Parked accepts try again and now find the engine closed.
        d.waits_.serve({0, WaitKind::Accept});
    });
}

void Driver::drop_all() {
    // With no earlier drops, the first call gets n = 1. Until its command stores 1 in
    // drops_counted_, connection_count() sees 0 < 1 and answers 0 instead of the stale live_.
    const std::uint64_t n = drops_asked_.fetch_add(1) + 1;
    post([n](Driver& d) {
        d.engine_.drop_all();
        // Every connection ended at once: counted so before anything else.
        d.live_.store(d.engine_.connection_count());
        // Stored after live_, so a reader that sees this drop counted also sees the count it left.
        d.drops_counted_.store(n);
    });
}

std::size_t Driver::connection_count() const {
    // A drop asked for and not yet counted has ended every connection there
    // was when it was asked.
    if (drops_counted_.load() < drops_asked_.load()) return 0;
    return live_.load();
}

asio::awaitable<void> Driver::wait_idle() {
    // The bool only gives await() something to return. With no connection left the first try
    // succeeds; otherwise each Gone event tries again.
    auto attempt = [this](std::optional<bool>& out) {
        if (engine_.connection_count() != 0) return false;
        out.emplace(true);
        return true;
    };
    co_await await<bool>(WaitKey{0, WaitKind::Idle}, std::move(attempt));
}

// --- one connection ---

asio::awaitable<rt::Result<void, ConnectionError>> Driver::handshake(ConnId conn) {
    using R = rt::Result<void, ConnectionError>;
    auto attempt = [this, conn](std::optional<R>& out) {
        // Tested before the error, so a connection for which both hold reports a finished
        // handshake.
        if (engine_.established(conn)) {
            out.emplace();
            return true;
        }
        if (auto why = engine_.error(conn)) {
            out.emplace(rt::err(*why));
            return true;
        }
        return false;
    };
    co_return co_await await<R>(WaitKey{conn, WaitKind::Handshake}, std::move(attempt));
}

asio::awaitable<rt::Result<StreamId, ConnectionError>> Driver::open_stream(ConnId conn, bool bidi) {
    using R = rt::Result<StreamId, ConnectionError>;
    // Without stream credit the wait stays parked; Established and StreamCredit events try it
    // again.
    auto attempt = [this, conn, bidi](std::optional<R>& out) {
        return settle(out, engine_.open_stream(conn, bidi));
    };
    co_return co_await await<R>(WaitKey{conn, bidi ? WaitKind::OpenBidi : WaitKind::OpenUni},
                                std::move(attempt));
}

asio::awaitable<rt::Result<StreamId, ConnectionError>> Driver::accept_stream(ConnId conn, bool bidi) {
    using R = rt::Result<StreamId, ConnectionError>;
    auto attempt = [this, conn, bidi](std::optional<R>& out) {
        return settle(out, engine_.take_incoming(conn, bidi));
    };
    co_return co_await await<R>(WaitKey{conn, bidi ? WaitKind::AcceptBidi : WaitKind::AcceptUni},
                                std::move(attempt));
}

asio::awaitable<ConnectionError> Driver::closed(ConnId conn) {
    // No event serves the Closed kind by name: serve_connection() at the Ended event reaches it
    // with the connection's other waits.
    auto attempt = [this, conn](std::optional<ConnectionError>& out) {
        auto why = engine_.error(conn);
        if (!why) return false;
        out.emplace(std::move(*why));
        return true;
    };
    co_return co_await await<ConnectionError>(WaitKey{conn, WaitKind::Closed}, std::move(attempt));
}

void Driver::close(ConnId conn, std::uint64_t code, std::string reason) {
    post([conn, code, reason = std::move(reason)](Driver& d) {
        // The time is taken when the command runs, not when close() was called.
        d.engine_.close(conn, code, reason, d.stamp());
    });
}

void Driver::release(ConnId conn) {
    post([conn](Driver& d) {
        d.engine_.release(conn, d.stamp());
        // The handle's own copy of the info stays readable but gets no more updates.
        d.infos_.erase(conn);
    });
}

asio::awaitable<std::size_t> Driver::stream_count(ConnId conn) {
    // Succeeds at the first try and so never parks: await() just carries the question to the
    // strand and the answer back, and the key goes unused.
    auto attempt = [this, conn](std::optional<std::size_t>& out) {
        out.emplace(engine_.stream_count(conn));
        return true;
    };
    co_return co_await await<std::size_t>(WaitKey{conn, WaitKind::Closed}, std::move(attempt));
}

asio::awaitable<std::size_t> Driver::buffered_bytes(ConnId conn) {
    auto attempt = [this, conn](std::optional<std::size_t>& out) {
        out.emplace(engine_.buffered_bytes(conn));
        return true;
    };
    co_return co_await await<std::size_t>(WaitKey{conn, WaitKind::Closed}, std::move(attempt));
}

asio::awaitable<bool> Driver::keeps_stream(ConnId conn, StreamId id) {
    auto attempt = [this, conn, id](std::optional<bool>& out) {
        out.emplace(engine_.keeps_stream(conn, id));
        return true;
    };
    co_return co_await await<bool>(WaitKey{conn, WaitKind::Closed}, std::move(attempt));
}

// --- its streams ---

asio::awaitable<rt::Result<std::size_t, StreamFailure>> Driver::read(ConnId conn, StreamId id,
                                                                     std::span<std::uint8_t> buf) {
    using R = rt::Result<std::size_t, StreamFailure>;
    // Each try passes the caller's buffer to the engine, so the buffer must stay valid until the
    // read completes or is cancelled.
    auto attempt = [this, conn, id, buf](std::optional<R>& out) {
        return settle(out, engine_.read(conn, id, buf));
    };
    co_return co_await await<R>(WaitKey{conn, WaitKind::Read, id}, std::move(attempt));
}

asio::awaitable<rt::Result<void, StreamFailure>> Driver::write(ConnId conn, StreamId id,
                                                               rt::SharedBytes data) {
    using R = rt::Result<void, StreamFailure>;
    // The attempt keeps the data and passes it without moving it, since a full window means
    // another try with the same bytes. WindowFreed retries every parked write of the connection,
    // SendChanged just this stream's.
    auto attempt = [this, conn, id, data = std::move(data)](std::optional<R>& out) {
        return settle(out, engine_.write(conn, id, data));
    };
    co_return co_await await<R>(WaitKey{conn, WaitKind::Write, id}, std::move(attempt));
}

asio::awaitable<rt::Result<void, StreamFailure>> Driver::handed_over(ConnId conn, StreamId id) {
    using R = rt::Result<void, StreamFailure>;
    auto attempt = [this, conn, id](std::optional<R>& out) {
        return settle(out, engine_.handed_over(conn, id));
    };
    co_return co_await await<R>(WaitKey{conn, WaitKind::HandedOver, id}, std::move(attempt));
}

void Driver::finish(ConnId conn, StreamId id) {
    // Commands from one thread run in the order they were called, so a finish() before
    // release_send() reaches the engine first.
    post([conn, id](Driver& d) { (void)d.engine_.finish(conn, id); });
}

void Driver::reset(ConnId conn, StreamId id, std::uint64_t code) {
    post([conn, id, code](Driver& d) { d.engine_.reset(conn, id, code); });
}

void Driver::stop(ConnId conn, StreamId id, std::uint64_t code) {
    post([conn, id, code](Driver& d) { d.engine_.stop(conn, id, code); });
}

void Driver::mark_bulk(ConnId conn, StreamId id) {
    post([conn, id](Driver& d) { d.engine_.mark_bulk(conn, id); });
}

void Driver::release_recv(ConnId conn, StreamId id) {
    post([conn, id](Driver& d) { d.engine_.release_recv(conn, id); });
}

void Driver::release_send(ConnId conn, StreamId id) {
    post([conn, id](Driver& d) { d.engine_.release_send(conn, id); });
}

}  // namespace kestavon::net::quic
