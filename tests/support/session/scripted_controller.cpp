/*
 * Plays the controller in a session test message by message, against a real QUIC connection on
 * loopback. connect_devices() supplies both ends, and a ScriptedController then works on the
 * controller's end. The calls build on each other: open() creates the control stream, hello()
 * stores the nonce and the HelloAck, and prove_password() binds its SPAKE2 exchange to both, while
 * greet() combines the first two. Broken setup steps throw, whereas send and receive return
 * results so that tests can examine refusals and timeouts. The free functions at the end build
 * single messages to pass to send().
 */
#include "support/session/scripted_controller.h"

#include <sodium.h>

#include <stdexcept>

#include <asio/this_coro.hpp>

#include "net/framing/video_stream.h"
#include "protocol/version.h"
#include "runtime/timeout.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::testsupport {
namespace {

using Message = protocol::ControlMessage;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Binds to a free loopback port and throws on failure, since no test can go on without an
// endpoint.
std::shared_ptr<net::DeviceEndpoint> loopback_endpoint(const asio::any_io_executor& ex,
                                                       const identity::DeviceKey& key, const net::Timings& t) {
    asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = net::make_endpoint(std::move(socket), key, t);
    if (!ep.ok()) throw std::runtime_error(ep.error().message());
    return std::move(ep).value();
}

}  // namespace

asio::awaitable<DevicePair> connect_devices(net::Timings transport) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The empty members are filled in below, once both endpoints exist.
    DevicePair pair{identity::DeviceKey::generate(), identity::DeviceKey::generate(), nullptr, nullptr, {}, {}};
    pair.controller_endpoint = loopback_endpoint(ex, pair.controller_key, transport);
    pair.controlled_endpoint = loopback_endpoint(ex, pair.controlled_key, transport);

    // Dials with the controlled device's public key as the expected peer. This completes before
    // accept_connection is awaited, so the incoming connection is picked up from the endpoint
    // afterwards.
    auto dialled = co_await net::dial(pair.controller_endpoint, pair.controlled_endpoint->local_address(),
                                      pair.controlled_key.public_key());
    if (!dialled.ok()) throw std::runtime_error("Verbindung: " + dialled.error().message());
    pair.controller = std::move(dialled).value();
    auto accepted = co_await net::accept_connection(pair.controlled_endpoint);
    if (!accepted || !accepted->ok()) throw std::runtime_error("keine eingehende Verbindung");
    pair.controlled = std::move(*accepted).value();
    co_return pair;
}

// The clock is borrowed and used by each timed wait, so it must outlive the controller.
ScriptedController::ScriptedController(net::PeerConnection connection, identity::PublicKey own_key,
                                       const rt::Clock* clock)
    : connection_(std::move(connection)), own_key_(own_key), clock_(clock) {}

// Must succeed before send(), send_bytes() or finish(), which use control_ without checking it.
asio::awaitable<void> ScriptedController::open() {
    auto stream = co_await net::open_bi_stream(connection_.connection);
    if (!stream.ok()) throw std::runtime_error("Control-Stream: " + stream.error().message());
    control_.emplace(std::move(stream).value());
}

asio::awaitable<rt::Result<void, net::NetError>> ScriptedController::send(Message message) {
    co_return co_await net::write_control_message(*control_, message);
}

rt::Result<void, net::StreamFailure> ScriptedController::finish() {
    return control_->send_half().finish();
}

// Puts the bytes on the control stream with no framing, for input that is not a well-formed
// message.
asio::awaitable<rt::Result<void, net::NetError>> ScriptedController::send_bytes(std::string bytes) {
    auto written = co_await control_->send_half().write_all(rt::SharedBytes::copy_of(bytes));
    if (!written.ok()) co_return rt::err(net::NetError::stream(written.error().write_description()));
    co_return rt::ok<net::NetError>();
}

asio::awaitable<rt::Result<Message, net::NetError>> ScriptedController::receive(std::chrono::milliseconds limit) {
    // Without an open stream no message can arrive, so the timeout is reported at once.
    if (!control_) co_return rt::err(net::NetError::timeout("Testnachricht"));
    auto read = co_await rt::with_timeout(*clock_, limit, net::read_control_message(*control_));
    // Only the outer result becomes a timeout; an error from the read itself is returned as it is.
    if (!read.ok()) co_return rt::err(net::NetError::timeout("Testnachricht"));
    co_return std::move(read).value();
}

// Discards messages of other kinds until the wanted one comes, or an error. The limit covers the
// whole search: with 1000 ms, an unrelated message after 300 ms leaves about 700 ms for the rest.
asio::awaitable<rt::Result<Message, net::NetError>> ScriptedController::receive_kind(Message::BodyCase kind,
                                                                                   std::chrono::milliseconds limit) {
    const auto deadline = clock_->now() + limit;
    for (;;) {
        // The cast cuts off fractions, so less than one millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
        if (left.count() <= 0) co_return rt::err(net::NetError::timeout("Testnachricht"));
        auto m = co_await receive(left);
        if (!m.ok() || m->body_case() == kind) co_return m;
    }
}

asio::awaitable<rt::Result<Message, net::NetError>> ScriptedController::hello(
    std::optional<protocol::Version> version, std::optional<protocol::DeviceInfo> device) {
    // A fresh nonce for each call, kept because prove_password() has to bind the one sent last.
    nonce_.assign(32, '\0');
    randombytes_buf(nonce_.data(), nonce_.size());
    Message m;
    auto* h = m.mutable_hello();
    // Version and device are left unset when not given, which lets a test send an incomplete
    // Hello.
    if (version) *h->mutable_protocol_version() = *version;
    h->set_core_version("0.1.0");
    if (device) *h->mutable_device() = *device;
    h->add_capabilities("h264");
    h->add_capabilities("multi-monitor");
    h->set_nonce(nonce_);
    if (auto sent = co_await send(std::move(m)); !sent.ok()) co_return rt::err(std::move(sent).error());
    auto answer = co_await receive(std::chrono::seconds(5));
    // Another kind of answer goes back to the caller but leaves the stored HelloAck as it was.
    if (answer.ok() && answer->has_hello_ack()) hello_ack_ = answer->hello_ack();
    co_return answer;
}

asio::awaitable<protocol::HelloAck> ScriptedController::greet(std::optional<protocol::DeviceInfo> device) {
    co_await open();
    auto answer = co_await hello(protocol::own_version(), std::move(device));
    if (!answer.ok() || !answer->has_hello_ack()) throw std::runtime_error("kein HelloAck");
    co_return answer->hello_ack();
}

// Runs the password proof in two round trips: SPAKE2 messages first, then confirmation MACs. It
// needs a completed hello(), whose nonces enter the binding. With wrong_confirmation the exchange
// itself stays correct and only the MAC is spoiled.
asio::awaitable<ProofResult> ScriptedController::prove_password(std::string password, bool wrong_confirmation) {
    // Order: controller's nonce, controlled side's nonce, controller's key, controlled side's key.
    // ScriptedControlledPeer builds its binding in this order too.
    const security::PakeBinding binding{bytes_of(nonce_), bytes_of(hello_ack_.nonce()), own_key_,
                                        connection_.peer_key};
    security::PakeStart started = security::start_pake(security::PakeRole::Controller, bytes_of(password), binding);
    Message proof;
    proof.mutable_auth_proof()->set_pake(
        std::string(reinterpret_cast<const char*>(started.message.data()), started.message.size()));
    (void)co_await send(std::move(proof));

    ProofResult result;
    auto reply = co_await receive(std::chrono::seconds(5));
    if (!reply.ok()) throw std::runtime_error("keine PAKE-Antwort: " + reply.error().message());
    // An answer other than a PAKE reply, such as an error, is a result the test may want, so it is
    // returned in last and the exchange stops there.
    if (!reply->has_auth_result() || reply->auth_result().result_case() != protocol::AuthResult::kPakeReply) {
        result.last = std::move(reply).value();
        co_return result;
    }
    // Uses up the start state; the message that came with it has already been copied into proof.
    auto finished = security::finish_pake(std::move(started.state), bytes_of(reply->auth_result().pake_reply()));
    if (!finished.ok()) throw std::runtime_error("PAKE-Antwort unbrauchbar");
    const security::PakeSession pake = std::move(finished).value();

    security::ConfirmMac mine = security::confirm_mac(pake, security::PakeRole::Controller);
    // Flips the lowest bit of the first byte, for example 0x5A to 0x5B, so the MAC keeps its
    // length but no longer matches.
    if (wrong_confirmation) mine[0] ^= 0x01;
    Message confirmation;
    confirmation.mutable_auth_proof()->set_pake(std::string(reinterpret_cast<const char*>(mine.data()), mine.size()));
    (void)co_await send(std::move(confirmation));

    auto last = co_await receive(std::chrono::seconds(5));
    if (!last.ok()) throw std::runtime_error("keine Antwort auf die Bestätigung: " + last.error().message());
    result.last = std::move(last).value();
    // Only a grant carries the other side's MAC. It is checked under the Controlled role, which
    // shows that the peer derived the same session.
    if (result.last.has_auth_result() && result.last.auth_result().has_granted())
        result.confirmation_verified = security::verify_confirm_mac(
            pake, security::PakeRole::Controlled, bytes_of(result.last.auth_result().granted().pake_confirmation()));
    co_return result;
}

// The limit applies to the arrival of the stream, not to reading the frame from it. A timeout and
// a failed connection both give an empty result.
asio::awaitable<std::optional<net::VideoFrame>> ScriptedController::next_frame(std::chrono::milliseconds limit) {
    auto stream = co_await rt::with_timeout(*clock_, limit, net::accept_uni_stream(connection_.connection));
    if (!stream.ok() || !stream->ok()) co_return std::nullopt;
    co_return co_await net::read_video_frame(*stream->value());
}

// An auth proof that asks for approval in place of a PAKE message.
Message approval_request() {
    Message m;
    m.mutable_auth_proof()->set_request_approval(true);
    return m;
}

Message ping(std::uint64_t seq, std::optional<std::uint64_t> sent_at_ms) {
    Message m;
    m.mutable_ping()->set_seq(seq);
    // Touching mutable_sent_at() would create the field, so it is called only when a time was
    // given.
    if (sent_at_ms) m.mutable_ping()->mutable_sent_at()->set_unix_millis(*sent_at_ms);
    return m;
}

// The reason is a plain integer, so a test is not limited to named codes.
Message bye(std::int32_t reason, std::string detail) {
    Message m;
    m.mutable_bye()->set_reason(reason);
    m.mutable_bye()->set_detail(std::move(detail));
    return m;
}

// The coordinates are sent as given, with no range check, so out-of-range positions can be tried
// as well.
Message input_move(float x, float y) {
    Message m;
    m.mutable_input_event()->mutable_mouse_move()->set_x(x);
    m.mutable_input_event()->mutable_mouse_move()->set_y(y);
    return m;
}

}  // namespace kestavon::testsupport
