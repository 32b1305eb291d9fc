/*
 * Builds the client's requests, carries each over a stream of its own and turns the first reply
 * into a value or a NetError. Requests go through exchange, which takes the cached connection if
 * it is free and open, and otherwise resolves the address and lets connection_to dial. The calls
 * share only the cached connection, which is reached through its lock; the other members are
 * const. An announcement goes on reading from the stream that exchange hands back with the reply.
 */
#include "net/connect/rendezvous_client.h"

#include <fmt/format.h>
#include <sodium.h>

#include "net/framing/framed.h"
#include "net/connect/rendezvous_error.h"
#include "protocol/version.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace kestavon::net {
namespace {

constexpr std::size_t kNonceLen = 16;

// An error inside Registered or AnnounceAck counts only with a code other
// than 0 (Unspecified).
const protocol::Error* real_error(bool present, const protocol::Error& e) {
    // The pointer refers into the caller's message, so it must be used before that message is
    // moved or destroyed.
    return present && e.code() != 0 ? &e : nullptr;
}

}  // namespace

RendezvousClient::RendezvousClient(RendezvousAddress server, std::shared_ptr<DeviceEndpoint> endpoint,
                                   identity::PublicKey server_key, Timings timings,
                                   RendezvousResolver resolver)
    : server_(std::move(server)),
      endpoint_(std::move(endpoint)),
      server_key_(server_key),
      timings_(timings),
      resolver_(std::move(resolver)) {}

asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>> RendezvousClient::resolve_server() {
    // A literal needs no task and no limit.
    if (server_.literal()) co_return *server_.literal();
    // The lookup runs as a task of its own that is never waited for past
    // the limit: the system resolver ignores cancellation.
    using Resolved = rt::Result<asio::ip::udp::endpoint, NetError>;
    auto [tx, rx] = rt::oneshot<Resolved>();
    // The lookup may outlive the call and even the client, so it owns copies of the resolver and
    // the address and does not capture this.
    auto lookup = [resolver = resolver_, address = server_,
                   tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        auto resolved = co_await resolver(address);
        (void)tx.send(std::move(resolved));
    };
    rt::spawn(co_await asio::this_coro::executor, std::move(lookup), "rendezvous lookup");
    auto got = co_await rt::with_timeout(timings_.rendezvous_exchange, rx.receive());
    if (!got) co_return rt::err(NetError::timeout(RENDEZVOUS_LOOKUP_SILENT));
    // The result has three layers: the limit ran out, the task ended without sending an answer, or
    // the resolver's own success or failure, which is passed on as it is.
    if (!got.value())
        co_return rt::err(NetError::rendezvous(fmt::format("Adresse „{}“ nicht auflösbar", server_.text())));
    co_return std::move(got.value()).value();
}

asio::awaitable<std::optional<PeerConnection>> RendezvousClient::cached_connection() {
    // This waits while another caller dials and then sees the connection that dial left behind.
    auto cached = co_await cached_.lock();
    if (*cached && !(*cached)->connection->close_reason()) co_return **cached;
    co_return std::nullopt;
}

std::optional<PeerConnection> RendezvousClient::cached_connection_now() {
    auto cached = cached_.try_lock();
    // The three dereferences are checked from the outside in: the lock was obtained, a connection
    // is stored, and it has not closed.
    if (cached && **cached && !(**cached)->connection->close_reason()) return ***cached;
    return std::nullopt;
}

asio::awaitable<rt::Result<PeerConnection, NetError>> RendezvousClient::connection_to(
    asio::ip::udp::endpoint server) {
    // The lock stays held until this coroutine returns, so a second caller waits here and then
    // finds the first one's connection instead of dialling again.
    auto cached = co_await cached_.lock();
    // Another caller may have dialled while this one looked the name up.
    if (*cached && !(*cached)->connection->close_reason()) co_return **cached;
    auto dialled = co_await dial(endpoint_, server, server_key_);
    // A failed dial leaves the cache untouched: it is empty or holds a closed connection, so the
    // next caller dials again.
    if (!dialled) {
        // No answer to the handshake at all: nothing is there to say more.
        const auto* why = dialled.error().connection_error();
        if (why && why->kind == ConnectionError::Kind::TimedOut)
            co_return rt::err(NetError::unreachable(RENDEZVOUS_SERVER));
        co_return rt::err(std::move(dialled).error());
    }
    *cached = *dialled;
    co_return std::move(*dialled);
}

asio::awaitable<rt::Result<PeerConnection, NetError>> RendezvousClient::rendezvous_connection() {
    if (auto cached = co_await cached_connection()) co_return std::move(*cached);
    auto resolved = co_await resolve_server();
    if (!resolved) co_return rt::err(std::move(resolved).error());
    co_return co_await connection_to(*resolved);
}

asio::awaitable<rt::Result<RendezvousClient::Reply, NetError>> RendezvousClient::exchange(
    protocol::RendezvousMessage request, bool finish) {
    // None can also mean that the lock is taken. The address is then resolved all the same, and
    // connection_to picks up the connection if the other dial succeeded.
    std::optional<PeerConnection> cached = cached_connection_now();
    std::optional<asio::ip::udp::endpoint> server;
    if (!cached) {
        // The lookup spends a limit of its own before the exchange's limit starts. With a limit of
        // 5 s, a lookup of 4 s followed by an exchange of 4 s still succeeds.
        auto resolved = co_await resolve_server();
        if (!resolved) co_return rt::err(std::move(resolved).error());
        server = *resolved;
    }
    // Set once the server has answered a dial (or the cached connection is
    // used): a limit that runs out after that is the server's silence.
    bool reached = cached.has_value();
    // The closure holds the captures that the running coroutine uses, so it is a named local that
    // lives across the wait below, while the arguments are copied or moved into the coroutine's
    // own frame.
    auto attempt = [this, &reached](std::optional<PeerConnection> known,
                                    std::optional<asio::ip::udp::endpoint> to,
                                    protocol::RendezvousMessage req,
                                    bool finish_sending) -> asio::awaitable<rt::Result<Reply, NetError>> {
        if (!known) {
            auto dialled = co_await connection_to(*to);
            if (!dialled) co_return rt::err(std::move(dialled).error());
            known = std::move(*dialled);
        }
        // Set before the stream is opened, so that a limit running out while opening, writing or
        // reading counts as silence and not as an unreachable server.
        reached = true;
        auto stream = co_await open_bi_stream(known->connection);
        if (!stream) co_return rt::err(std::move(stream).error());
        if (auto w = co_await write_rendezvous_message(*stream, req); !w)
            co_return rt::err(std::move(w).error());
        // The server sees the end of the request; a failure here changes nothing.
        if (finish_sending) (void)stream->send_half().finish();
        auto reply = co_await read_rendezvous_message(*stream);
        if (!reply) co_return rt::err(std::move(reply).error());
        // The stream travels with the reply, because announce still has to read from it.
        co_return Reply{std::move(*stream), std::move(*reply)};
    };
    auto r = co_await rt::with_timeout(timings_.rendezvous_exchange,
                                       attempt(std::move(cached), server, std::move(request), finish));
    if (!r) {
        if (!reached) co_return rt::err(NetError::unreachable(RENDEZVOUS_SERVER));
        co_return rt::err(NetError::timeout(RENDEZVOUS_SILENT));
    }
    // Within the limit, the attempt's own result is returned, its errors included.
    co_return std::move(*r);
}

asio::awaitable<rt::Result<protocol::Registered, NetError>> RendezvousClient::register_device(
    std::string name, std::int32_t os, std::string core_version) {
    protocol::RendezvousMessage request;
    auto& body = *request.mutable_register_device();
    *body.mutable_protocol_version() = protocol::own_version();
    body.set_name(std::move(name));
    body.set_os(os);
    body.set_core_version(std::move(core_version));

    auto reply = co_await exchange(std::move(request), true);
    if (!reply) co_return rt::err(std::move(reply).error());
    auto& m = reply->message;
    if (m.has_registered()) {
        auto& registered = *m.mutable_registered();
        // A Registered with error code 0 is a success, one with code 3 is returned as an error.
        if (auto* e = real_error(registered.has_error(), registered.error()))
            co_return rt::err(rendezvous_error(e->code(), e->detail()));
        co_return std::move(registered);
    }
    if (m.has_error()) co_return rt::err(rendezvous_error(m.error().code(), m.error().detail()));
    co_return rt::err(NetError::rendezvous("unerwartete Antwort auf Registrierung"));
}

asio::awaitable<rt::Result<protocol::PeerOffer, NetError>> RendezvousClient::request_connection(
    std::uint64_t target) {
    protocol::RendezvousMessage request;
    auto& body = *request.mutable_connect_request();
    body.mutable_target()->set_value(target);
    std::string nonce(kNonceLen, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    body.set_nonce(std::move(nonce));

    auto reply = co_await exchange(std::move(request), true);
    if (!reply) co_return rt::err(std::move(reply).error());
    auto& m = reply->message;
    if (m.has_peer_offer()) co_return std::move(*m.mutable_peer_offer());
    if (m.has_error()) co_return rt::err(rendezvous_error(m.error().code(), m.error().detail()));
    co_return rt::err(NetError::rendezvous("unerwartete Antwort auf Verbindungsanfrage"));
}

asio::awaitable<AnnounceOutcome> RendezvousClient::announce(protocol::Announce announce,
                                                            rt::Sender<protocol::PeerOffer> offers,
                                                            AnnounceAckHandler on_ack) {
    protocol::RendezvousMessage request;
    *request.mutable_announce() = std::move(announce);
    // The sending side stays open: the stream lives as long as the announcement.
    auto reply = co_await exchange(std::move(request), false);
    if (!reply) co_return AnnounceOutcome::failed(std::move(reply).error());
    auto& m = reply->message;
    if (m.has_error())
        co_return AnnounceOutcome::failed(rendezvous_error(m.error().code(), m.error().detail()));
    if (!m.has_announce_ack())
        co_return AnnounceOutcome::failed(NetError::rendezvous("unerwartete Antwort auf Anmeldung"));
    // Moved out of the reply because it must last to the end: the error pointer and on_ack refer
    // to it, and a later loss returns it.
    protocol::AnnounceAck ack = std::move(*m.mutable_announce_ack());
    if (auto* e = real_error(ack.has_error(), ack.error()))
        co_return AnnounceOutcome::failed(rendezvous_error(e->code(), e->detail()));

    // Offers pushed meanwhile are read only once the handler is done, so a slow handler delays
    // them.
    co_await on_ack(ack);

    FramedStream& stream = reply->stream;
    for (;;) {
        auto next = co_await read_rendezvous_message(stream);
        if (!next) co_return AnnounceOutcome::lost(std::move(ack), std::move(next).error());
        // After the acknowledgement even an Error message is skipped; only a failed read or a
        // closed queue ends the loop.
        if (!next->has_peer_offer()) continue;
        // A full queue pauses reading here, and a closed one is noticed only when the next offer
        // arrives.
        if (!co_await offers.send(std::move(*next->mutable_peer_offer())))
            co_return AnnounceOutcome::stopped();
    }
}

}  // namespace kestavon::net
