/*
 * Binds a fresh UDP socket at a relay and turns it into a QUIC endpoint, through which a peer is
 * dialled or accepted. relay_bind resolves the relay address, opens a socket of the same family,
 * runs exchange_bind on it and only then hands the socket to make_endpoint. exchange_bind does the
 * I/O that RelayBindExchange asks for and feeds the outcome back to it. relay_accept and
 * connect_via_relay both start from relay_bind and differ in role and in who opens the connection;
 * relay_accept_task wraps the accepting side for a spawned task.
 */
#include "net/connect/relay_client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <string>

#include "net/base/log_targets.h"
#include "net/connect/relay_datagram.h"
#include "net/base/socket_addr_text.h"
#include "runtime/logging.h"
#include "runtime/timeout.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {
namespace {

using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;
// Errors arrive as the first tuple element instead of an exception. receive_datagram uses plain
// use_awaitable because it has to rethrow cancellation.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

NetError invalid_relay_address(const std::string& text) {
    return NetError::relay_rejected("Relay-Adresse ungültig: " + text);
}

// A literal as it stands; anything else goes to the system resolver as host
// and port, and the first address returned is taken, of either family.
asio::awaitable<rt::Result<udp::endpoint, NetError>> relay_address(std::string text) {
    if (auto literal = parse_socket_addr(text)) co_return *literal;
    // The last colon splits host from port: "relay:4433" gives "relay" and "4433", while ":4433"
    // and "relay:" are refused below for an empty side.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        co_return rt::err(invalid_relay_address(text));
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, port, udp::resolver::numeric_service, as_result);
    if (ec || results.empty()) co_return rt::err(invalid_relay_address(text));
    co_return results.begin()->endpoint();
}

// One datagram into `buf`, or the socket's error. Cancellation is passed on as
// the exception it is, so that a time limit around this sees it.
asio::awaitable<rt::Result<std::size_t, std::error_code>> receive_datagram(udp::socket& socket,
                                                                           std::span<std::uint8_t> buf,
                                                                           udp::endpoint& from) {
    try {
        co_return co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                     asio::use_awaitable);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return rt::err(e.code());
    }
}

// Runs the bind exchange on `socket` until the relay accepted or it failed.
asio::awaitable<rt::Result<void, NetError>> exchange_bind(udp::socket& socket, const udp::endpoint& relay,
                                                          const std::vector<std::uint8_t>& request,
                                                          RelayBindLimits limits) {
    // This coroutine holds references to the socket, relay address and request, which stay valid
    // because relay_bind awaits it while they live in its own frame.
    RelayBindExchange exchange(limits, relay);
    // One byte more than a reply may have, so an over-long datagram shows.
    std::array<std::uint8_t, RELAY_REPLY_BUF + 1> buf{};
    auto action = exchange.start(Clock::now());
    for (;;) {
        if (std::holds_alternative<RelayBindExchange::Send>(action)) {
            auto [ec, n] = co_await socket.async_send_to(asio::buffer(request), relay, as_result);
            (void)n;
            if (ec) co_return rt::err(NetError::socket(ec));
            action = exchange.on_sent(Clock::now());
        } else if (auto* wait = std::get_if<RelayBindExchange::Wait>(&action)) {
            udp::endpoint from;
            // The deadline may already have passed by the time this runs; a negative duration is
            // raised to zero.
            const auto left = std::max(wait->until - Clock::now(), Clock::duration::zero());
            auto got = co_await rt::with_timeout(left, receive_datagram(socket, buf, from));
            // Two layers: the outer one is empty when the time ran out, the inner one holds the
            // byte count or the socket error. Silence may lead to another request, a socket error
            // ends the binding.
            if (!got) {
                action = exchange.on_silence(Clock::now());
                continue;
            }
            if (!*got) co_return rt::err(NetError::socket(got->error()));
            const std::size_t n = got->value();
            // Only the n bytes just received are passed, so leftovers of an earlier datagram in
            // buf stay out. A datagram cut off at the end of buf gives n = 513, above
            // RELAY_REPLY_BUF (512), and counts as stray.
            action =
                exchange.on_datagram(Clock::now(), from, std::span<const std::uint8_t>(buf.data(), n), n);
        } else if (auto* failed = std::get_if<RelayBindExchange::Failed>(&action)) {
            co_return rt::err(std::move(failed->error));
        } else {
            co_return rt::ok<NetError>();
        }
    }
}

}  // namespace

RelayBindLimits relay_bind_limits(const Timings& timings) {
    return RelayBindLimits{timings.relay_reply_wait, RELAY_BIND_ATTEMPTS, RELAY_BIND_MAX_REQUESTS,
                           timings.relay_bind_total};
}

asio::awaitable<rt::Result<RelayBinding, NetError>> relay_bind(identity::DeviceKey key,
                                                               protocol::RelayToken token, RelayRole role,
                                                               Timings timings) {
    auto relay = co_await relay_address(token.relay_addr());
    if (!relay) co_return rt::err(std::move(relay).error());

    udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    const bool v4 = relay->address().is_v4();
    // The family follows the resolved address, since a reply is matched by family too. Both calls
    // share ec, and bind is skipped after a failed open so that the first error is the one
    // reported.
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    // Port 0 lets the system pick a free port.
    if (!ec) socket.bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), 0), ec);
    if (ec) co_return rt::err(NetError::socket(ec));

    // Built once: every request of this binding sends the same bytes.
    auto request = encode_bind_request(token, role);
    if (!request) co_return rt::err(std::move(request).error());

    auto bound = co_await exchange_bind(socket, *relay, *request, relay_bind_limits(timings));
    if (!bound) co_return rt::err(std::move(bound).error());

    // The same socket carries QUIC from now on, so the relay sees it come from
    // the address it has just registered.
    auto endpoint = make_endpoint(std::move(socket), key, timings);
    if (!endpoint) co_return rt::err(std::move(endpoint).error());
    co_return RelayBinding{std::move(*endpoint), *relay};
}

asio::awaitable<rt::Result<PeerConnection, NetError>> relay_accept(identity::DeviceKey key,
                                                                   protocol::RelayToken token,
                                                                   identity::PublicKey expected,
                                                                   std::chrono::milliseconds timeout,
                                                                   Timings timings) {
    auto binding = co_await relay_bind(key, std::move(token), RELAY_ROLE_RESPONDER, timings);
    if (!binding) co_return rt::err(std::move(binding).error());
    // Starts after the binding, so the time spent there comes on top of timeout. Being fixed, it
    // is not extended by rejected connections: with 20 s and a stranger turned away after 15 s, 5
    // s are left.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return rt::err(NetError::timeout("kein Peer über Relay"));
        auto next = co_await rt::with_timeout(left, accept_connection(binding->endpoint));
        // Three outcomes are nested: an empty next means the time ran out, an empty *next that the
        // endpoint stopped accepting, and an error in **next that one incoming attempt failed,
        // which does not end the wait.
        if (!next) co_return rt::err(NetError::timeout("kein Peer über Relay"));
        if (!*next) co_return rt::err(NetError::stream_closed());
        auto& outcome = **next;
        if (!outcome) {
            rt::logger(kRelayLogTarget)
                ->debug("Relay-Verbindung abgewiesen error={}", outcome.error().message());
            continue;
        }
        // accept_connection is not given the expected key, so the check is made here, before the
        // connection leaves this function.
        if (outcome->peer_key != expected) {
            close_connection(outcome->connection, "unexpected peer");
            continue;
        }
        outcome->path = path_kind::Relay;
        co_return std::move(*outcome);
    }
}

asio::awaitable<void> relay_accept_task(identity::DeviceKey key, protocol::RelayToken token,
                                        identity::PublicKey expected, Timings timings,
                                        RelayedConnectionHandler handle_incoming) {
    auto connection =
        co_await relay_accept(std::move(key), std::move(token), expected, timings.relay_accept, timings);
    if (!connection) {
        rt::logger(kCoreLogTarget)
            ->debug("Relay-Annahme ohne Ergebnis error={}", connection.error().message());
        co_return;
    }
    // handle_incoming is a by-value parameter and so lives in this coroutine's frame; awaiting the
    // handler here keeps the callable alive until it has finished.
    co_await handle_incoming(std::move(*connection));
}

asio::awaitable<rt::Result<PeerConnection, NetError>> connect_via_relay(identity::DeviceKey key,
                                                                        protocol::RelayToken token,
                                                                        identity::PublicKey peer_key,
                                                                        Timings timings) {
    auto binding = co_await relay_bind(std::move(key), std::move(token), RELAY_ROLE_INITIATOR, timings);
    if (!binding) co_return rt::err(std::move(binding).error());
    // The datagrams go to the relay's address, but the key to prove is the peer's, not the
    // relay's.
    auto connection = co_await dial(binding->endpoint, binding->relay, peer_key);
    if (!connection) co_return rt::err(std::move(connection).error());
    connection->path = path_kind::Relay;
    co_return std::move(*connection);
}

}  // namespace kestavon::net
