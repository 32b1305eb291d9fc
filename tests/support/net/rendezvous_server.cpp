/*
 * Runs the server as a tree of coroutines: an accept loop starts a task for each connection, which
 * starts one for each stream, which reads one request. The request is recorded, then answered by
 * the next script for its kind or, without one, by the registry. An accepted announcement keeps
 * its stream open and drains a queue that connect requests and push fill from other tasks or
 * callers. The tasks share one State and hold it by shared_ptr, so it can outlive the
 * RendezvousServer, whose destructor closes the endpoint and the queues to let them end.
 */
#include "support/net/rendezvous_server.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "net/quic/endpoint.h"
#include "net/framing/framed.h"
#include "net/connect/peer_connection.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/task.h"


namespace kestavon::testsupport {
namespace {

// One message to write on an announce stream, or none: finish it.
using Push = std::optional<protocol::RendezvousMessage>;

// Replies and pushed messages have no kind of their own and become Other. Such a request is still
// recorded and can still be scripted; without a script it gets no answer.
Exchange exchange_of(const protocol::RendezvousMessage& m) {
    if (m.has_register_device()) return Exchange::Register;
    if (m.has_announce()) return Exchange::Announce;
    if (m.has_connect_request()) return Exchange::Connect;
    return Exchange::Other;
}

// An error field with code 0 counts as no error: an ack without an error or with code 0 is an
// acceptance, one with code 7 is not. serve_stream applies this to scripted replies too.
bool is_acceptance(const protocol::RendezvousMessage& m) {
    return m.has_announce_ack() && (!m.announce_ack().has_error() || m.announce_ack().error().code() == 0);
}

}  // namespace

// mu guards the members declared below it. Those above are set up before the accept loop starts
// and are used without it. std::mutex is not recursive, so next_script and push must be called
// with mu free.
struct RendezvousServer::State : std::enable_shared_from_this<RendezvousServer::State> {
    State(asio::any_io_executor e, RendezvousOptions options, identity::DeviceKey key,
          std::shared_ptr<RendezvousStateFile> state_file)
        : ex(std::move(e)),
          registry(std::move(options), key, std::move(state_file)),
          server_key(key.public_key()) {}

    asio::any_io_executor ex;
    RendezvousRegistry registry;
    identity::PublicKey server_key;
    std::shared_ptr<net::DeviceEndpoint> endpoint;

    mutable std::mutex mu;
    std::map<Exchange, std::deque<ScriptedReply>> scripts;
    std::vector<ReceivedRequest> received;
    std::vector<std::shared_ptr<net::QuicConnection>> connections;
    std::map<std::uint64_t, rt::Sender<Push>> announce_streams;  // by device ID
    // Counts announcements across all devices, so two announcements of one device get different
    // numbers.
    std::uint64_t next_presence = 1;
    std::size_t accepted = 0;

    // A script serves one request: with two queued for Register, the first two Register requests
    // take them in order and the third gets nullopt, which leaves it to the registry.
    std::optional<ScriptedReply> next_script(Exchange e) {
        std::lock_guard lock(mu);
        auto& q = scripts[e];
        if (q.empty()) return std::nullopt;
        ScriptedReply r = std::move(q.front());
        q.pop_front();
        return r;
    }

    void spawn(std::function<asio::awaitable<void>()> body, const char* name) {
        auto detached = rt::spawn(ex, std::move(body), name);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (auto in = co_await net::accept_connection(endpoint)) {
            // A result without a connection costs just that one client; the loop ends when
            // accept_connection returns nothing at all.
            if (!*in) continue;
            net::PeerConnection peer = std::move(**in);
            {
                // Listed before its task starts, so by the time its first request is read the
                // connection is counted and close_connections can reach it.
                std::lock_guard lock(mu);
                connections.push_back(peer.connection);
                ++accepted;
            }
            spawn([self, peer]() { return self->serve_connection(peer); }, "rendezvous connection");
        }
    }

    asio::awaitable<void> serve_connection(net::PeerConnection peer) {
        auto self = shared_from_this();
        for (;;) {
            auto stream = co_await net::accept_bi_stream(peer.connection);
            if (!stream) break;
            // std::function needs a copyable callable; sharing the stream keeps the lambda
            // copyable whether or not the stream is.
            auto shared = std::make_shared<net::FramedStream>(std::move(*stream));
            spawn([self, peer, shared]() { return self->serve_stream(peer, shared); }, "rendezvous stream");
        }
        std::lock_guard lock(mu);
        std::erase(connections, peer.connection);
    }

    asio::awaitable<void> serve_stream(net::PeerConnection peer, std::shared_ptr<net::FramedStream> stream) {
        auto self = shared_from_this();
        auto request = co_await net::read_rendezvous_message(*stream);
        // A stream without a readable request leaves no record and uses up no script.
        if (!request) co_return;
        const Exchange exchange = exchange_of(*request);
        const auto from = peer.connection->remote_address();
        {
            std::lock_guard lock(mu);
            // Recorded before anything is answered, so a client that has its reply can already be
            // found in received().
            received.push_back({exchange, *request, peer.peer_key, from});
        }

        protocol::RendezvousMessage reply;
        // Stays empty for a scripted announcement: the registry was not told of it, so there is
        // nothing to withdraw later.
        std::optional<std::uint64_t> presence;
        if (auto scripted = next_script(exchange)) {
            switch (scripted->kind) {
                // Waiting here keeps this coroutine's reference to the stream, which is therefore
                // neither finished nor dropped before the connection ends.
                case ScriptedReply::Kind::Silence: co_await peer.connection->closed(); co_return;
                case ScriptedReply::Kind::FinishStream: (void)stream->send_half().finish(); co_return;
                case ScriptedReply::Kind::CloseConnection:
                    net::close_connection(peer.connection, "scripted close");
                    co_return;
                case ScriptedReply::Kind::Reply: reply = std::move(scripted->message); break;
            }
        } else {
            switch (exchange) {
                case Exchange::Register:
                    reply = registry.on_register(peer.peer_key, request->register_device());
                    break;
                case Exchange::Announce: {
                    std::lock_guard lock(mu);
                    presence = next_presence++;
                }
                    reply = registry.on_announce(peer.peer_key, from, request->announce(), *presence);
                    break;
                case Exchange::Connect: {
                    auto intro = registry.on_connect_request(peer.peer_key, from, request->connect_request(),
                                                             rt::unix_millis_now());
                    // The message for the target is queued before the requester's reply is
                    // written.
                    if (intro.presence)
                        push(request->connect_request().target().value(), std::move(intro.push));
                    reply = std::move(intro.reply);
                    break;
                }
                case Exchange::Other: co_return;  // nothing this server answers
            }
        }
        if (!co_await net::write_rendezvous_message(*stream, reply)) co_return;
        // Just an accepted announcement goes on from here, whether the registry or a script
        // accepted it; any other reply is the last message on its stream.
        if (exchange != Exchange::Announce || !is_acceptance(reply)) {
            (void)stream->send_half().finish();
            co_return;
        }
        co_await keep_announce_stream(peer, *stream, request->announce().device_id().value());
        // Withdrawn by number, not by device ID: if a device announced as 3 and then again as 4,
        // the end of the older stream names 3.
        if (presence) registry.withdraw(*presence);
    }

    // Writes what is pushed for the device until the stream is finished or
    // the connection ends.
    asio::awaitable<void> keep_announce_stream(const net::PeerConnection& peer, net::FramedStream& stream,
                                               std::uint64_t device_id) {
        using namespace asio::experimental::awaitable_operators;
        auto [tx, rx] = rt::channel<Push>(16);
        {
            std::lock_guard lock(mu);
            // The map takes over the sender. When the device announces again, the older sender is
            // replaced and destroyed, which closes its queue and ends the loop of the older
            // stream.
            announce_streams.insert_or_assign(device_id, std::move(tx));
        }
        for (;;) {
            // Index 0 is the queue, index 1 the end of the connection; whichever comes first
            // cancels the other wait.
            auto next = co_await (rx.receive() || peer.connection->closed());
            if (next.index() == 1) break;
            auto& push = std::get<0>(next);
            // Two kinds of empty end the stream: no value from the queue means its sender is gone,
            // a value holding no message is the mark sent by finish_announce.
            if (!push || !*push) {
                (void)stream.send_half().finish();
                break;
            }
            if (!co_await net::write_rendezvous_message(stream, **push)) break;
        }
    }

    // try_send does not wait, so mu is held briefly. True means the message was queued, not that
    // it has been written.
    bool push(std::uint64_t device_id, Push message) {
        std::lock_guard lock(mu);
        auto it = announce_streams.find(device_id);
        if (it == announce_streams.end()) return false;
        return static_cast<bool>(it->second.try_send(std::move(message)));
    }
};

rt::Result<std::shared_ptr<RendezvousServer>, net::NetError> RendezvousServer::start(
    const asio::any_io_executor& ex, Config config) {
    // Options and key are copied rather than moved because config.key is needed again for the
    // endpoint: registry and QUIC identity must share one key.
    auto state = std::make_shared<State>(ex, config.options, config.key, std::move(config.state));
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(config.bind.protocol(), ec);
    if (!ec) socket.bind(config.bind, ec);
    if (ec) return rt::err(net::NetError::socket(ec));
    auto endpoint = net::make_endpoint(std::move(socket), config.key, config.timings);
    if (!endpoint) return rt::err(std::move(endpoint).error());
    // Must precede the spawn, since accept_loop reads endpoint without a lock.
    state->endpoint = std::move(*endpoint);
    state->spawn([state]() { return state->accept_loop(); }, "rendezvous accept");
    return std::make_shared<RendezvousServer>(std::move(state));
}

RendezvousServer::~RendezvousServer() {
    state_->endpoint->close(net::CLOSE_CODE, net::CLOSE_REASON_SHUTDOWN);
    // The state holds the senders of the announce streams' queues, and the
    // tasks waiting on those queues hold the state: only closing the queues
    // lets those tasks (and with them the state and the endpoint) go, even
    // when the runtime stops before they have seen the endpoint close.
    std::map<std::uint64_t, rt::Sender<Push>> announce_streams;
    {
        // Swapped out under the lock but destroyed after it is released, so closing the queues
        // does not happen with mu held.
        std::lock_guard lock(state_->mu);
        announce_streams.swap(state_->announce_streams);
    }
}

asio::ip::udp::endpoint RendezvousServer::address() const {
    return state_->endpoint->local_address();
}

identity::PublicKey RendezvousServer::public_key() const {
    return state_->server_key;
}

RendezvousRegistry& RendezvousServer::registry() {
    return state_->registry;
}

void RendezvousServer::script(Exchange exchange, ScriptedReply reply) {
    std::lock_guard lock(state_->mu);
    state_->scripts[exchange].push_back(std::move(reply));
}

std::vector<ReceivedRequest> RendezvousServer::received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
}

std::vector<ReceivedRequest> RendezvousServer::received(Exchange exchange) const {
    std::vector<ReceivedRequest> out;
    // received() returns a copy, so its elements can be moved out without touching the server's
    // record.
    for (auto& r : received()) {
        if (r.exchange == exchange) out.push_back(std::move(r));
    }
    return out;
}

std::size_t RendezvousServer::connections_accepted() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

bool RendezvousServer::push(std::uint64_t device_id, protocol::RendezvousMessage message) {
    return state_->push(device_id, Push(std::move(message)));
}

// The empty Push travels through the same queue as the messages, behind those already waiting
// there.
bool RendezvousServer::finish_announce(std::uint64_t device_id) {
    return state_->push(device_id, Push());
}

void RendezvousServer::close_connections() {
    // Closing works on a copy so that mu is free meanwhile: serve_connection needs it to take a
    // closed connection off the list.
    std::vector<std::shared_ptr<net::QuicConnection>> all;
    {
        std::lock_guard lock(state_->mu);
        all = state_->connections;
    }
    for (auto& c : all) net::close_connection(c, "server closed");
}

}  // namespace kestavon::testsupport
