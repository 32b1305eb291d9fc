/*
 * Runs a UDP relay whose network work sits on one strand: a receive loop records each datagram,
 * asks the table about it, then either forwards it or, if it carries the relay magic, answers as
 * the next scripted response says. Answers run as coroutines of their own, so a delayed one does
 * not hold up the loop. Sockets and the stopped flag belong to the strand, while the script and
 * the recordings are shared with calling threads under a mutex. Both sockets must be bound before
 * the loop is spawned, and stopping is posted to the strand, where closing the sockets ends the
 * loop.
 */
#include "support/net/udp_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "net/connect/relay_datagram.h"
#include "runtime/clock.h"
#include "runtime/logging.h"

namespace kestavon::testsupport {
namespace {

using udp = asio::ip::udp;
// Awaiting with this yields the error code as a value instead of throwing, so a failed receive,
// send or timer does not end its coroutine.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Everything runs on one strand: the receive loop and the late answers share
// the sockets.
struct UdpRelay::State : std::enable_shared_from_this<UdpRelay::State> {
    State(asio::strand<asio::any_io_executor> s, std::optional<identity::PublicKey> key)
        : strand(std::move(s)), socket(strand), side(strand), table(std::move(key)) {}

    // Declared before the sockets because members are initialised in declaration order and both
    // sockets are built from it.
    asio::strand<asio::any_io_executor> strand;
    udp::socket socket;
    udp::socket side;  // the "other port" of misdirected answers
    // Written once in start(), before the loop is spawned, so address() reads it without a lock.
    udp::endpoint address;
    RelayTable table;

    // Guards the script, the two lists and received_count, which callers reach from their own
    // threads while the strand works.
    mutable std::mutex mu;
    std::deque<BindResponse> script;
    std::size_t record_limit = 0;
    std::deque<RelayDatagram> received;
    std::deque<RelayDatagram> binds;
    std::uint64_t received_count = 0;
    std::atomic<std::uint64_t> forwarded{0};
    // Read and set only on the strand, so it needs no lock.
    bool stopped = false;

    // An exception that escapes the coroutine arrives in this completion handler and is logged
    // there, so it does not reach the thread running the executor.
    void spawn(asio::awaitable<void> work) {
        asio::co_spawn(strand, std::move(work), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                rt::logger("kestavon_tests::relay")->warn("Relay-Aufgabe beendet: {}", ex.what());
            }
        });
    }

    // A datagram with the relay magic goes into both lists: it is copied into binds first, because
    // the second call moves it away. The count rises even when the limit is 0 and nothing is kept.
    void record(RelayDatagram d) {
        std::lock_guard lock(mu);
        ++received_count;
        auto keep = [this](std::deque<RelayDatagram>& list, RelayDatagram entry) {
            if (record_limit == 0) return;
            // With a limit of 2 and A, B stored, C pushes out A and leaves B, C.
            if (list.size() == record_limit) list.pop_front();
            list.push_back(std::move(entry));
        };
        if (net::has_relay_magic(d.bytes)) keep(binds, d);
        keep(received, std::move(d));
    }

    BindResponse next_response() {
        std::lock_guard lock(mu);
        if (script.empty()) return BindResponse::normal();
        BindResponse r = std::move(script.front());
        script.pop_front();
        return r;
    }

    // The coroutine owns the bytes and a reference to the state, so both outlive the delay and the
    // send.
    asio::awaitable<void> send_later(std::chrono::milliseconds delay, bool from_side, udp::endpoint to,
                                     std::vector<std::uint8_t> bytes) {
        auto self = shared_from_this();
        if (delay.count() > 0) {
            asio::steady_timer timer(strand, delay);
            co_await timer.async_wait(as_result);
        }
        // Looked at after the wait, since stop() may have closed the sockets in the meantime.
        if (stopped) co_return;
        auto& out = from_side ? side : socket;
        co_await out.async_send_to(asio::buffer(bytes), to, as_result);
    }

    // The script entry is taken before the decision is examined, so a magic datagram that the
    // table drops still uses one up.
    void answer(const udp::endpoint& from, RelayTable::Decision& decision) {
        BindResponse r = next_response();
        std::vector<std::uint8_t> bytes;
        bool side_port = false;
        switch (r.kind) {
            case BindResponse::Kind::Silence: return;
            case BindResponse::Kind::Normal:
                if (auto* reply = std::get_if<RelayTable::Reply>(&decision))
                    bytes = std::move(reply->bytes);
                else
                    return;  // the table drops what is no bind request
                break;
            case BindResponse::Kind::Refuse: bytes = net::encode_bind_reply(false, r.detail); break;
            case BindResponse::Kind::Raw: bytes = r.bytes; break;
            case BindResponse::Kind::RawFromOtherPort:
                bytes = r.bytes;
                side_port = true;
                break;
        }
        spawn(send_later(r.delay, side_port, from, std::move(bytes)));
    }

    asio::awaitable<void> serve() {
        auto self = shared_from_this();
        // Larger than any UDP payload, so no datagram is cut short.
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, as_result);
            if (ec == asio::error::operation_aborted || stopped) co_return;
            if (ec) continue;  // e.g. an ICMP error reported for an earlier send
            std::span<const std::uint8_t> data(buf.data(), n);
            // Recorded before the table sees it, so dropped datagrams show up too; the bytes are
            // copied because the next receive overwrites buf.
            record({from, {data.begin(), data.end()}, std::chrono::steady_clock::now()});
            auto decision = table.on_datagram(from, data, rt::unix_millis_now());
            if (auto* fwd = std::get_if<RelayTable::Forward>(&decision)) {
                // Awaited inside the loop, so buf is not refilled while the send still reads from
                // it.
                co_await socket.async_send_to(asio::buffer(data.data(), data.size()), fwd->to, as_result);
                ++forwarded;
                continue;
            }
            if (net::has_relay_magic(data)) answer(from, decision);
        }
    }
};

rt::Result<std::shared_ptr<UdpRelay>, std::string> UdpRelay::start(const asio::any_io_executor& ex,
                                                                   Config config) {
    auto state = std::make_shared<State>(asio::make_strand(ex), config.server_key);
    state->record_limit = config.record_limit;
    std::error_code ec;
    for (auto* s : {&state->socket, &state->side}) {
        s->open(config.bind.protocol(), ec);
        if (ec) return rt::err("socket: " + ec.message());
    }
    state->socket.bind(config.bind, ec);
    if (ec) return rt::err("bind " + config.bind.address().to_string() + ": " + ec.message());
    // Port 0 lets the system choose a free port on the same address.
    state->side.bind(udp::endpoint(config.bind.address(), 0), ec);
    if (ec) return rt::err("bind: " + ec.message());
    // Read back because the configured port may be 0, and callers need the real one.
    state->address = state->socket.local_endpoint(ec);
    if (ec) return rt::err("local address: " + ec.message());
    state->spawn(state->serve());
    return std::make_shared<UdpRelay>(std::move(state));
}

UdpRelay::~UdpRelay() {
    stop();
}

asio::ip::udp::endpoint UdpRelay::address() const {
    return state_->address;
}

void UdpRelay::script(BindResponse response) {
    std::lock_guard lock(state_->mu);
    state_->script.push_back(std::move(response));
}

std::vector<RelayDatagram> UdpRelay::received() const {
    std::lock_guard lock(state_->mu);
    return {state_->received.begin(), state_->received.end()};
}

std::vector<RelayDatagram> UdpRelay::bind_requests() const {
    std::lock_guard lock(state_->mu);
    return {state_->binds.begin(), state_->binds.end()};
}

std::uint64_t UdpRelay::received_count() const {
    std::lock_guard lock(state_->mu);
    return state_->received_count;
}

std::uint64_t UdpRelay::forwarded() const {
    return state_->forwarded;
}

std::size_t UdpRelay::complete_pairs() const {
    return state_->table.complete_pairs();
}

// Posted rather than done here, as the sockets may only be touched on the strand. The call can
// return before they are closed; the captured pointer keeps the state alive until then.
void UdpRelay::stop() {
    asio::post(state_->strand, [state = state_] {
        if (state->stopped) return;
        state->stopped = true;
        std::error_code ignored;
        state->socket.close(ignored);
        state->side.close(ignored);
    });
}

}  // namespace kestavon::testsupport
