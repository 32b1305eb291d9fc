/*
 * Runs the controlled end of a session from a list of steps and lets a test take over the same
 * connection afterwards. start() binds the endpoint and spawns serve(), which takes one connection
 * and one control stream, then alternates read_one() and perform() through the script. Incoming
 * messages go through record() into a log and a queue, which received() and next_message() read.
 * State is shared by the coroutines and the handle, and the progress watch marks when control of
 * the sending half passes from the script to the test, so wait for script_done() before sending.
 */
#include "support/session/scripted_controlled_peer.h"

#include <sodium.h>
#include <asio/ip/udp.hpp>

#include <array>
#include <mutex>
#include <span>

#include "net/quic/endpoint.h"
#include "net/framing/framed.h"
#include "net/connect/peer_connection.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/watch.h"
#include "security/pake.h"

namespace kestavon::testsupport {

namespace {

// Starts at Running and changes at most once, to Done or Failed; script_done() relies on both
// being final.
enum class Progress { Running, Done, Failed };

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Owned jointly by the handle and the running coroutines, so a coroutine that is still suspended
// when the handle goes away keeps valid data.
struct ScriptedControlledPeer::State : std::enable_shared_from_this<State> {
    // Members are initialised in declaration order, so config is already filled when own_key is
    // derived from it; moving config below own_key would break this. The queue has room for 65536
    // messages.
    explicit State(Config c) : config(std::move(c)), own_key(config.key.public_key()) {
        randombytes_buf(own_nonce.data(), own_nonce.size());
        auto [tx, rx] = rt::channel<ReceivedControl>(1 << 16);
        record_tx.emplace(std::move(tx));
        record_rx.emplace(std::move(rx));
    }

    Config config;
    asio::any_io_executor executor;
    const identity::PublicKey own_key;
    std::array<std::uint8_t, 32> own_nonce{};
    std::shared_ptr<net::DeviceEndpoint> endpoint;

    // Guards what the test reads or changes while serve() may be running: the connection, the log
    // and the open video streams. It is not held across a co_await.
    mutable std::mutex mu;
    std::shared_ptr<net::QuicConnection> connection;
    identity::PublicKey controller_key{};
    std::vector<ReceivedControl> log;
    // Unfinished video streams, used as a stack: the one left open last is at the back.
    std::vector<std::unique_ptr<net::QuicSendStream>> open_video_streams;

    // Optional so that it can be dropped early: without its sender the queue ends, and a waiting
    // next_message() returns instead of running to its limit.
    std::optional<rt::Sender<ReceivedControl>> record_tx;
    std::optional<rt::Receiver<ReceivedControl>> record_rx;
    rt::WatchSender<Progress> progress{Progress::Running};

    // Used by the script, then by the test (never both at once).
    std::unique_ptr<net::SendStream> send;
    std::optional<net::FramedReceiver> parked;  // kept unread: a stalled peer

    // The password exchange as the controlled side runs it.
    std::string hello_nonce;
    std::optional<security::PakeState> pake;
    std::optional<security::PakeSession> keys;
    protocol::ControlMessage last;

    // Stores the message twice, since taking it from the queue must not remove it from the log.
    // try_send does not wait, so a test that takes nothing from the queue cannot hold up the
    // reading; its result is ignored, and the log has the message either way.
    void record(const protocol::ControlMessage& m) {
        ReceivedControl r{m, std::chrono::steady_clock::now()};
        {
            std::lock_guard lock(mu);
            log.push_back(r);
        }
        if (record_tx) (void)record_tx->try_send(std::move(r));
    }

    asio::awaitable<bool> read_one(net::FramedReceiver& receiver) {
        auto m = co_await net::read_control_message(receiver);
        if (!m.ok()) co_return false;
        // Kept apart from last, which the next message overwrites: the PAKE binding needs this
        // nonce when last already holds the auth proof.
        if (m->has_hello()) hello_nonce = m->hello().nonce();
        record(*m);
        // Moved only after record() has made its copy.
        last = std::move(*m);
        co_return true;
    }

    asio::awaitable<bool> write(const protocol::ControlMessage& m) {
        co_return (co_await net::write_control_message(*send, m)).ok();
    }

    // Carries out one reply, using last as the message being answered. The result says whether it
    // worked, but serve() ignores it, so a failed write does not end the script; the next step
    // that reads will notice a broken stream.
    asio::awaitable<bool> perform(const PeerReply& reply) {
        switch (reply.kind) {
            case PeerReply::Kind::Message: co_return co_await write(reply.message);
            case PeerReply::Kind::HelloAck: {
                // A copy, because the script is const and only this sending should carry the
                // nonce.
                auto m = reply.message;
                if (m.hello_ack().nonce().empty())
                    m.mutable_hello_ack()->set_nonce(own_nonce.data(), own_nonce.size());
                co_return co_await write(m);
            }
            case PeerReply::Kind::PakeReply: {
                // Controller's nonce and key come before the controlled side's, the same order
                // ScriptedController::prove_password uses. Both sides must bind the same values in
                // the same order, or their confirmations will not match.
                const security::PakeBinding binding{bytes_of(hello_nonce), own_nonce, controller_key,
                                                    own_key};
                auto started =
                    security::start_pake(security::PakeRole::Controlled, bytes_of(config.password), binding);
                auto finished =
                    security::finish_pake(std::move(started.state), bytes_of(last.auth_proof().pake()));
                // If the controller's message cannot be used, the reply still goes out and keys
                // gets no new session. On a first exchange it stays empty, so a later
                // ConfirmedGrant answers with the error.
                if (finished.ok()) keys.emplace(std::move(*finished));
                protocol::ControlMessage m;
                m.mutable_auth_result()->set_pake_reply(started.message.data(), started.message.size());
                co_return co_await write(m);
            }
            case PeerReply::Kind::ConfirmedGrant: {
                protocol::ControlMessage m = reply.message;
                // Here last must be the controller's second auth proof, whose pake field holds the
                // confirmation MAC instead of the SPAKE2 message. The step therefore has to read
                // first, after an earlier step has sent the PakeReply.
                if (keys && security::verify_confirm_mac(*keys, security::PakeRole::Controller,
                                                         bytes_of(last.auth_proof().pake()))) {
                    const auto mac = security::confirm_mac(*keys, security::PakeRole::Controlled);
                    m.mutable_auth_result()->mutable_granted()->set_pake_confirmation(mac.data(), mac.size());
                } else {
                    // Removes the scripted grant before the error is filled in.
                    m.Clear();
                    auto* e = m.mutable_auth_result()->mutable_error();
                    e->set_code(protocol::ERROR_CODE_AUTH_FAILED);
                    e->set_detail("Passwort falsch");
                }
                co_return co_await write(m);
            }
            case PeerReply::Kind::FinishStream: co_return send->finish().ok();
            case PeerReply::Kind::CloseConnection:
                net::close_connection(connection, "scripted close");
                co_return true;
            case PeerReply::Kind::Pause: co_await rt::sleep_for(reply.pause); co_return true;
        }
        co_return false;
    }

    asio::awaitable<void> serve() {
        // Holds a reference for as long as the coroutine runs.
        auto self = shared_from_this();
        std::optional<net::PeerConnection> peer;
        // A connection attempt that fails is skipped and the next one awaited; an empty result
        // means no more will come, and serving ends.
        while (!peer) {
            auto in = co_await net::accept_connection(endpoint);
            if (!in) co_return;
            if (in->ok()) peer.emplace(std::move(**in));
        }
        {
            // Published before the stream is accepted, so connection() already works for a
            // controller that connects but opens no stream.
            std::lock_guard lock(mu);
            connection = peer->connection;
            controller_key = peer->peer_key;
        }
        auto stream = co_await net::accept_bi_stream(peer->connection);
        if (!stream.ok()) {
            progress.send(Progress::Failed);
            co_return;
        }
        // The sending half stays in State for the script and later the test. The receiving half
        // stays local until it is either parked or handed to read_to_the_end().
        auto halves = std::move(*stream).split();
        send = std::move(halves.first);
        net::FramedReceiver receiver = std::move(halves.second);

        for (const auto& step : config.script) {
            // A step with read_first false goes straight to its replies and leaves last untouched.
            // When a read fails, the remaining steps are dropped and the queue is closed.
            if (step.read_first && !co_await read_one(receiver)) {
                progress.send(Progress::Failed);
                record_tx.reset();
                co_return;
            }
            for (const auto& reply : step.replies) (void)co_await perform(reply);
        }
        if (!config.read_after_script) {
            // Parked before Done is announced, so a test woken by script_done() finds the receiver
            // there for stop_reading() or resume_reading().
            parked.emplace(std::move(receiver));
            progress.send(Progress::Done);
            co_return;
        }
        // Announced before the reading goes on; otherwise script_done() would wait until the
        // controller ended its stream.
        progress.send(Progress::Done);
        co_await read_to_the_end(std::move(receiver));
    }

    // Takes the receiver by value so that it lives in the coroutine's own frame. Errors and a
    // regular end of stream both stop the loop.
    asio::awaitable<void> read_to_the_end(net::FramedReceiver receiver) {
        auto self = shared_from_this();
        while (co_await read_one(receiver)) {
        }
        record_tx.reset();  // the recording ends with the stream
    }
};

rt::Result<std::shared_ptr<ScriptedControlledPeer>, net::NetError> ScriptedControlledPeer::start(
    const asio::any_io_executor& ex, Config config) {
    // Port 0 lets the system choose a free port, so peers can run side by side; address() tells
    // which one it was.
    asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Uses config's key and timings, so it must come before config is moved into the State.
    auto endpoint = net::make_endpoint(std::move(socket), config.key, config.timings);
    if (!endpoint.ok()) return rt::err(std::move(endpoint).error());
    auto state = std::make_shared<State>(std::move(config));
    state->executor = ex;
    state->endpoint = std::move(*endpoint);
    auto task = rt::spawn(
        ex, [state]() { return state->serve(); }, "scripted controlled peer");
    return std::shared_ptr<ScriptedControlledPeer>(new ScriptedControlledPeer(std::move(state)));
}

ScriptedControlledPeer::~ScriptedControlledPeer() {
    s_->endpoint->close(net::CLOSE_CODE, net::CLOSE_REASON_SHUTDOWN);
}

std::shared_ptr<net::DeviceEndpoint> ScriptedControlledPeer::endpoint() const {
    return s_->endpoint;
}

asio::ip::udp::endpoint ScriptedControlledPeer::address() const {
    return s_->endpoint->local_address();
}

identity::PublicKey ScriptedControlledPeer::public_key() const {
    return s_->own_key;
}

asio::awaitable<bool> ScriptedControlledPeer::script_done() {
    // Local copy of the pointer: the State outlives the suspension even if the peer is destroyed
    // meanwhile. The other coroutines below do the same.
    auto s = s_;
    auto watch = s->progress.subscribe();
    for (;;) {
        // The current value is checked before waiting, so a script that finished before this call
        // is reported at once.
        const Progress p = watch.get();
        if (p != Progress::Running) co_return p == Progress::Done;
        if (!(co_await watch.changed()).ok()) co_return false;
    }
}

asio::awaitable<std::optional<ReceivedControl>> ScriptedControlledPeer::next_message(
    std::chrono::milliseconds limit) {
    auto s = s_;
    auto got = co_await rt::with_timeout(limit, s->record_rx->receive());
    // A timeout and an ended queue look the same to the caller.
    if (!got.ok()) co_return std::nullopt;
    co_return std::move(*got);
}

std::vector<ReceivedControl> ScriptedControlledPeer::received() const {
    std::lock_guard lock(s_->mu);
    return s_->log;
}

asio::awaitable<rt::Result<void, net::NetError>> ScriptedControlledPeer::send(
    protocol::ControlMessage message) {
    auto s = s_;
    co_return co_await net::write_control_message(*s->send, message);
}

// Writes straight to the stream without the framing that send() adds.
asio::awaitable<rt::Result<void, net::NetError>> ScriptedControlledPeer::send_raw(
    std::vector<std::uint8_t> bytes) {
    auto s = s_;
    auto w = co_await s->send->write_all(rt::SharedBytes(std::move(bytes)));
    if (!w.ok()) co_return rt::err(net::NetError::stream(w.error().write_description()));
    co_return rt::ok<net::NetError>();
}

void ScriptedControlledPeer::stop_reading() {
    s_->parked.reset();  // releasing the receive half asks the controller to stop sending
}

// Does nothing when no receiver is parked. The explicit reset matters because a moved-from
// optional still counts as filled, and a second call would start a second reader on an empty
// receiver.
void ScriptedControlledPeer::resume_reading() {
    if (!s_->parked) return;
    auto receiver = std::make_shared<net::FramedReceiver>(std::move(*s_->parked));
    s_->parked.reset();
    rt::spawn(
        s_->executor, [s = s_, receiver] { return s->read_to_the_end(std::move(*receiver)); },
        "scripted peer reading again");
}

void ScriptedControlledPeer::finish_stream() {
    (void)s_->send->finish();
}

void ScriptedControlledPeer::close_connection(const std::string& reason) {
    net::close_connection(connection(), reason);
}

asio::awaitable<rt::Result<void, net::NetError>> ScriptedControlledPeer::send_video_stream(
    std::vector<std::uint8_t> bytes, bool finish) {
    auto s = s_;
    auto stream = co_await net::open_uni_stream(connection());
    if (!stream.ok()) co_return rt::err(std::move(stream).error());
    auto& out = **stream;
    if (auto w = co_await out.write_all(rt::SharedBytes(std::move(bytes))); !w.ok())
        co_return rt::err(net::NetError::stream(w.error().write_description()));
    if (finish) {
        if (auto f = out.finish(); !f.ok())
            co_return rt::err(net::NetError::stream(f.error().write_description()));
    } else {
        // Keeping the stream here leaves it open after this coroutine returns.
        std::lock_guard lock(s->mu);
        s->open_video_streams.push_back(std::move(*stream));
    }
    co_return rt::ok<net::NetError>();
}

asio::awaitable<rt::Result<void, net::NetError>> ScriptedControlledPeer::continue_video_stream(
    std::vector<std::uint8_t> bytes, bool finish) {
    auto s = s_;
    std::unique_ptr<net::QuicSendStream> stream;
    {
        std::lock_guard lock(s->mu);
        if (s->open_video_streams.empty()) co_return rt::err(net::NetError::stream("kein offener Stream"));
        // Taken out of the list for the write, because the lock cannot be held while waiting. With
        // streams A and B open, B is continued first; once B is finished, the next call gets A. A
        // stream whose write fails is not put back.
        stream = std::move(s->open_video_streams.back());
        s->open_video_streams.pop_back();
    }
    if (auto w = co_await stream->write_all(rt::SharedBytes(std::move(bytes))); !w.ok())
        co_return rt::err(net::NetError::stream(w.error().write_description()));
    if (finish) {
        if (auto f = stream->finish(); !f.ok())
            co_return rt::err(net::NetError::stream(f.error().write_description()));
    } else {
        std::lock_guard lock(s->mu);
        s->open_video_streams.push_back(std::move(stream));
    }
    co_return rt::ok<net::NetError>();
}

std::shared_ptr<net::QuicConnection> ScriptedControlledPeer::connection() const {
    std::lock_guard lock(s_->mu);
    return s_->connection;
}

asio::awaitable<net::ConnectionError> ScriptedControlledPeer::connection_closed() {
    // Needs a controller that has already connected, as the pointer is used without a check.
    auto c = connection();
    co_return co_await c->closed();
}

}  // namespace kestavon::testsupport
