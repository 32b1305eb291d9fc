#include "net/quic/driver/driver.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "runtime/logging.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net::quic {
namespace {

constexpr const char* kEndpointLog = "kestavon_networking::endpoint";

// Batches read per step before other work on the strand gets its turn.
constexpr int kReadRounds = 8;
// Rounds of serving events and writing per step; what is left waits for the
// next step, after the commands queued meanwhile.
constexpr int kServeRounds = 4;

}  // namespace

std::shared_ptr<Driver> Driver::start(Setup setup) {
    auto d = std::make_shared<Driver>(Private{}, std::move(setup));
    d->self_ = d;
    std::weak_ptr<Driver> weak = d;
    d->timer_.emplace(
        d->strand_, d->clock_,
        [weak] {
            if (auto s = weak.lock()) {
                s->due_ = true;
                s->wake_loop();
            }
        },
        [weak] {
            if (auto s = weak.lock()) s->abandon();
        });
    asio::co_spawn(d->strand_, run(d), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            rt::logger(kEndpointLog)->error("QUIC-Endpunkt beendet: {}", ex.what());
        }
    });
    // The pointer the endpoint's users share: its last copy shuts the engine
    // down, while the loop (and queued commands) hold the driver itself.
    return std::shared_ptr<Driver>(d.get(), [d](Driver*) mutable {
        d->stop_from_outside();
        d.reset();
    });
}

Driver::Driver(Private, Setup setup)
    : strand_(asio::make_strand(setup.executor)),
      port_(std::move(setup.port)),
      clock_(std::move(setup.clock)),
      transport_(setup.transport),
      local_(port_->local_address()),
      engine_(local_, std::move(setup.server_tls), std::move(setup.transport), setup.limits) {
    // The first step reads what may have arrived already and starts the wait.
    readable_ = true;
}

Driver::~Driver() {
    // Still running when the executor went: the peers are told all the same.
    if (!stopped_) {
        engine_.shutdown(stamp());
        port_->send(engine_.outbox());
        engine_.outbox().clear();
    }
    // Destroyed, not completed: nothing is left to run them.
    auto left = waits_.take_all();
    left.clear();
}

Timestamp Driver::stamp() const {
    const auto t = clock_->now().time_since_epoch();
    return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

asio::awaitable<void> Driver::run(std::shared_ptr<Driver> self) {
    while (!self->stopped_ && !self->abandoned_) {
        self->step();
        if (self->stopped_) break;
        auto park = [&self](auto handler) {
            using Handler = decltype(handler);
            if (self->has_work() || self->abandoned_) {
                rt::detail::ParkedHandler<Handler>(std::move(handler)).complete({});
                return;
            }
            self->loop_wake_ = std::make_unique<rt::detail::ParkedHandler<Handler>>(std::move(handler));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
            park, asio::use_awaitable);
    }
}

void Driver::wake_loop() {
    if (!loop_wake_) return;
    auto loop = std::move(loop_wake_);
    loop->complete({});
}

void Driver::step() {
    if (stopping_) {
        stopped_ = true;
        engine_.shutdown(stamp());
        port_->send(engine_.outbox());
        engine_.outbox().clear();
        port_->close();
        timer_->cancel();
        // Waits of nobody's handle (a coroutine that kept only a reference):
        // they end as an asio operation on a closed object does.
        for (auto& op : waits_.take_all()) op->complete(asio::error::operation_aborted);
        infos_.clear();
        live_.store(0, std::memory_order_relaxed);
        return;
    }
    const Timestamp now = stamp();
    if (readable_) read_port(now);
    if (due_ || engine_.next_expiry() <= now) {
        due_ = false;
        engine_.on_expiry(now);
    }
    work_ = false;
    for (int round = 0; round < kServeRounds; ++round) {
        serve_events();
        engine_.write(now);
        publish_written();
        if (!engine_.has_events()) break;
    }
    // The rounds' datagrams leave together, in as few system calls as the
    // port takes them.
    if (!engine_.outbox().empty()) {
        port_->send(engine_.outbox());
        engine_.outbox().clear();
    }
    if (engine_.has_events()) work_ = true;
    while (auto notice = engine_.next_notice()) rt::logger(kEndpointLog)->info("{}", *notice);
    live_.store(engine_.connection_count(), std::memory_order_relaxed);
    arm_timer();
}

void Driver::read_port(Timestamp now) {
    readable_ = false;
    bool more = false;
    for (int round = 0; round < kReadRounds; ++round) {
        more = port_->receive(rx_);
        for (const auto& d : rx_) engine_.on_datagram(d.bytes, d.from, now);
        if (!more) break;
    }
    rx_.clear();
    if (more) {
        readable_ = true;  // the rest after what else waits on the strand
        return;
    }
    wait_for_port();
}

void Driver::wait_for_port() {
    if (port_waiting_ || stopped_) return;
    port_waiting_ = true;
    std::weak_ptr<Driver> weak = self_;
    auto guard = std::make_shared<AbandonGuard>([weak] {
        if (auto s = weak.lock()) s->abandon();
    });
    port_->wait_readable(strand_, [weak, guard](std::error_code ec) {
        guard->called();
        auto s = weak.lock();
        if (!s) return;
        s->port_waiting_ = false;
        if (ec || s->stopped_) return;
        s->readable_ = true;
        s->wake_loop();
    });
}

void Driver::arm_timer() {
    const Timestamp at = engine_.next_expiry();
    // Due already (a connection whose pass stopped at its send quantum is,
    // nearly always, while it has more to send): the loop takes the next
    // step after what else waits on the strand. A timer set for a moment
    // gone would cost a system call to set it, a wake through the reactor
    // and another call when it fires, for every pass of a bulk transfer.
    if (at != kNever && at <= stamp()) {
        due_ = true;
        return;
    }
    timer_->arm(at == kNever ? rt::Clock::time_point::max()
                             : rt::Clock::time_point(std::chrono::duration_cast<rt::Clock::duration>(
                                   std::chrono::nanoseconds(static_cast<std::int64_t>(at)))));
}

void Driver::serve_events() {
    while (auto e = engine_.next_event()) {
        const ConnId c = e->conn;
        switch (e->kind) {
            case EventKind::AcceptReady: waits_.serve({0, WaitKind::Accept}); break;
            case EventKind::Established:
                if (auto info = info_of(c)) {
                    info->set_peer(engine_.peer_certificates(c), engine_.alpn(c));
                    info->update(engine_.remote(c), engine_.readings(c));
                }
                waits_.serve({c, WaitKind::Handshake});
                waits_.serve({c, WaitKind::OpenBidi});
                waits_.serve({c, WaitKind::OpenUni});
                break;
            case EventKind::Ended:
                if (auto info = info_of(c)) {
                    if (auto why = engine_.error(c)) info->set_error(*why);
                    info->update(engine_.remote(c), engine_.readings(c));
                }
                waits_.serve_connection(c);
                break;
            case EventKind::Gone: waits_.serve({0, WaitKind::Idle}); break;
            case EventKind::StreamIncoming:
                waits_.serve({c, WaitKind::AcceptBidi});
                waits_.serve({c, WaitKind::AcceptUni});
                break;
            case EventKind::StreamCredit:
                waits_.serve({c, WaitKind::OpenBidi});
                waits_.serve({c, WaitKind::OpenUni});
                break;
            case EventKind::WindowFreed: waits_.serve_kind(c, WaitKind::Write); break;
            case EventKind::Readable: waits_.serve({c, WaitKind::Read, e->stream}); break;
            case EventKind::SendChanged:
                waits_.serve({c, WaitKind::Write, e->stream});
                waits_.serve({c, WaitKind::HandedOver, e->stream});
                break;
        }
    }
}

void Driver::publish_written() {
    for (ConnId c : engine_.written())
        if (auto info = info_of(c)) info->update(engine_.remote(c), engine_.readings(c));
}

std::shared_ptr<ConnInfo> Driver::info_of(ConnId conn) {
    auto it = infos_.find(conn);
    return it == infos_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnInfo> Driver::adopt_accepted(ConnId conn) {
    auto info = std::make_shared<ConnInfo>(conn, engine_.remote(conn));
    info->set_peer(engine_.peer_certificates(conn), engine_.alpn(conn));
    info->update(engine_.remote(conn), engine_.readings(conn));
    if (auto why = engine_.error(conn)) info->set_error(*why);
    infos_[conn] = info;
    return info;
}

void Driver::stop_from_outside() {
    asio::post(strand_, [self = self_.lock()] {
        if (!self || self->stopped_) return;
        self->stopping_ = true;
        self->wake_loop();
    });
}

void Driver::abandon() {
    if (abandoned_) return;
    abandoned_ = true;
    // Their coroutines may hold handles whose release posts to the strand:
    // harmless now, the posted work is destroyed with the executor.
    auto left = waits_.take_all();
    left.clear();
    auto loop = std::move(loop_wake_);
    loop.reset();
}

}  // namespace kestavon::net::quic
