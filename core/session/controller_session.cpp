/*
 * Runs the controller's opening as one straight coroutine in which the first failing step returns
 * its SessionError and ends the rest. The random nonce made for Hello is kept, since the password
 * proof needs it again beside the nonce from the HelloAck. Both ways to a grant, password proof
 * and approval request, end in the same Granted record, from which permissions and monitors are
 * read. Channels and tasks are created only after that, so a failed opening leaves none behind;
 * the control stream and the event sender then move into the session loop.
 */
#include "session/controller_session.h"

#include <sodium.h>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/constants.h"
#include "protocol/version.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "security/pake.h"
#include "session/control_wait.h"
#include "session/controller_loop.h"
#include "session/video_reception.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::session {

namespace {

// Each names the awaited answer in one recv_control_timeout call, which has its own limit from
// Timings.
constexpr std::string_view kLabelHelloAck = "HelloAck";
constexpr std::string_view kLabelPakeReply = "PAKE-Antwort";
constexpr std::string_view kLabelGranted = "Freigabe";
constexpr std::string_view kLabelApproval = "Zustimmung der Gegenstelle";

// Held as std::int32_t, the element type of the methods list that accepts_password searches.
constexpr std::int32_t kAuthMethodPassword = protocol::AUTH_METHOD_PASSWORD;
constexpr std::int32_t kCodeNotSupported = protocol::ERROR_CODE_NOT_SUPPORTED;

using Nonce = std::array<std::uint8_t, 32>;
template <class T>
using Step = rt::Result<T, SessionError>;

// A view, not a copy: the string must stay alive and unchanged while the span is in use. The
// callers here pass strings held in a coroutine frame.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites the password's bytes when the opening ends, however it ends.
struct WipeOnExit {
    // A reference, because wiping a copy would leave the caller's bytes in memory.
    std::optional<std::string>& password;
    ~WipeOnExit() {
        // sodium_memzero rather than memset, which the compiler may drop for memory that is about
        // to be freed.
        if (password) sodium_memzero(password->data(), password->size());
    }
};

protocol::ControlMessage hello(const protocol::DeviceInfo& device, const Nonce& nonce) {
    protocol::ControlMessage m;
    auto* h = m.mutable_hello();
    *h->mutable_protocol_version() = protocol::own_version();
    h->set_core_version(device.core_version());
    *h->mutable_device() = device;
    for (const auto capability : protocol::CAPABILITIES) h->add_capabilities(std::string(capability));
    h->set_nonce(nonce.data(), nonce.size());
    return m;
}

// Carries both controller messages of the exchange, first the SPAKE2 message and then the
// confirmation code; they share one field, so only their order tells them apart.
protocol::ControlMessage auth_proof_pake(std::span<const std::uint8_t> bytes) {
    protocol::ControlMessage m;
    m.mutable_auth_proof()->set_pake(bytes.data(), bytes.size());
    return m;
}

// Takes the message by value so that the ack can be moved out. The ack is handed on only after the
// version check, so no later step runs with an incompatible peer.
Step<protocol::HelloAck> expect_hello_ack(protocol::ControlMessage m) {
    if (m.has_hello_ack()) {
        const auto& ack = m.hello_ack();
        // Protobuf's getter returns a default record for an unset field, so presence is asked
        // first; otherwise a missing version would look like one that was sent.
        const protocol::Version* peer = ack.has_protocol_version() ? &ack.protocol_version() : nullptr;
        if (!protocol::is_compatible(peer)) {
            const protocol::VersionMismatch mismatch{protocol::own_version(),
                                                     peer ? std::optional(*peer) : std::nullopt};
            return rt::err(SessionError::protocol(mismatch.message()));
        }
        return std::move(*m.mutable_hello_ack());
    }
    if (m.has_bye()) return rt::err(SessionError::rejected(m.bye().reason(), m.bye().detail()));
    return rt::err(SessionError::protocol("HelloAck erwartet"));
}

// The suspended coroutine still reads `m` through its reference, so the message must outlive the
// await; callers pass a named local.
asio::awaitable<Step<void>> write(net::FramedStream& control, const protocol::ControlMessage& m) {
    auto written = co_await net::write_control_message(control, m);
    if (!written.ok()) co_return rt::err(SessionError::network(std::move(written).error()));
    co_return rt::ok<SessionError>();
}

// The owner of the controlled device decides.
asio::awaitable<Step<protocol::Granted>> ask_approval(net::FramedStream& control,
                                                      rt::Sender<SessionEvent>& events,
                                                      const Timings& timings) {
    protocol::ControlMessage request;
    request.mutable_auth_proof()->set_request_approval(true);
    if (auto w = co_await write(control, request); !w.ok()) co_return rt::err(std::move(w).error());
    // Emitted only after the request was written, so a failed write is never shown as waiting for
    // the owner.
    SessionEvent waiting = event::WaitingApproval{};
    co_await emit_session_event(events, std::move(waiting));
    auto answer = co_await recv_control_timeout(control.receiver(), kLabelApproval, timings.peer_approval,
                                                *timings.clock);
    if (!answer.ok()) co_return rt::err(std::move(answer).error());
    co_return expect_granted(std::move(*answer));
}

// SPAKE2 on the password, then each end shows it derived the same key.
asio::awaitable<Step<protocol::Granted>> prove_password(net::FramedStream& control,
                                                        const std::string& password, const Nonce& nonce,
                                                        const protocol::HelloAck& ack,
                                                        const identity::PublicKey& own_key,
                                                        const identity::PublicKey& peer_key,
                                                        const Timings& timings) {
    // Decided from the HelloAck before any proof is written. The caller gets a Rejected error
    // although the peer sent no refusal at this point.
    if (!accepts_password(ack.accepted_methods()))
        co_return rt::err(
            SessionError::rejected(kCodeNotSupported, "Ziel akzeptiert kein Passwort (keins gesetzt)"));

    // The controller's value comes before the controlled side's, for the nonces and again for the
    // keys.
    const security::PakeBinding binding{nonce, bytes_of(ack.nonce()), own_key, peer_key};
    auto started = security::start_pake(security::PakeRole::Controller, bytes_of(password), binding);
    const auto first = auth_proof_pake(started.message);
    if (auto w = co_await write(control, first); !w.ok()) co_return rt::err(std::move(w).error());

    auto reply = co_await recv_control_timeout(control.receiver(), kLabelPakeReply, timings.pake_reply,
                                               *timings.clock);
    if (!reply.ok()) co_return rt::err(std::move(reply).error());
    const bool is_result = reply->has_auth_result();
    // Looked at before the general check below, which would turn the peer's refusal into a
    // protocol error and lose its code. Anything else but a PAKE reply, even a Granted ahead of
    // the confirmation, fails there.
    if (is_result && reply->auth_result().has_error()) {
        const auto& e = reply->auth_result().error();
        co_return rt::err(SessionError::rejected(e.code(), e.detail()));
    }
    if (!is_result || reply->auth_result().result_case() != protocol::AuthResult::kPakeReply)
        co_return rt::err(SessionError::protocol("PAKE-Antwort erwartet"));

    // Differing passwords need not fail here: SPAKE2 then leaves the two ends with different keys,
    // which only the exchange of confirmation codes brings to light.
    auto keys = security::finish_pake(std::move(started.state), bytes_of(reply->auth_result().pake_reply()));
    if (!keys.ok()) co_return rt::err(SessionError::pake_failed());
    const auto mac = security::confirm_mac(*keys, security::PakeRole::Controller);
    const auto confirmation = auth_proof_pake(mac);
    if (auto w = co_await write(control, confirmation); !w.ok()) co_return rt::err(std::move(w).error());

    auto answer =
        co_await recv_control_timeout(control.receiver(), kLabelGranted, timings.granted, *timings.clock);
    if (!answer.ok()) co_return rt::err(std::move(answer).error());
    // Still provisional: the caller sees the grant only once the code it carries has been
    // verified.
    auto granted = expect_granted(std::move(*answer));
    if (!granted.ok()) co_return granted;
    // Only a peer that derived the same key, that is knows the password and
    // sees the same two certificates, can show the controlled side's code.
    if (!security::verify_confirm_mac(*keys, security::PakeRole::Controlled,
                                      bytes_of(granted->pake_confirmation())))
        co_return rt::err(SessionError::pake_failed());
    co_return granted;
}

}  // namespace

// With the password method being 2, {1, 2} gives true, while {1} and an empty list give false.
bool accepts_password(const google::protobuf::RepeatedField<std::int32_t>& methods) {
    return std::find(methods.begin(), methods.end(), kAuthMethodPassword) != methods.end();
}

rt::Result<protocol::Granted, SessionError> expect_granted(protocol::ControlMessage m) {
    if (m.has_auth_result()) {
        auto& result = *m.mutable_auth_result();
        if (result.has_granted()) return std::move(*result.mutable_granted());
        if (result.has_error())
            return rt::err(SessionError::rejected(result.error().code(), result.error().detail()));
    } else if (m.has_bye()) {
        return rt::err(SessionError::rejected(m.bye().reason(), m.bye().detail()));
    }
    // Also reached by an AuthResult that is neither granted nor an error, such as a second PAKE
    // reply.
    return rt::err(SessionError::protocol("Freigabe erwartet"));
}

asio::awaitable<rt::Result<ControllerHandle, SessionError>> open_controller_session(
    net::PeerConnection connection, identity::PublicKey own_key, protocol::DeviceInfo device,
    std::optional<std::string> password, rt::Sender<SessionEvent> events, Timings timings) {
    // Refers to the coroutine's own parameter, which outlives every local. The wipe has to wait
    // for the end of the opening because prove_password reads the password by reference across its
    // awaits.
    const WipeOnExit wipe{password};

    SessionEvent authenticating = event::State{state::Authenticating{}};
    co_await emit_session_event(events, std::move(authenticating));

    auto opened = co_await net::open_bi_stream(connection.connection);
    if (!opened.ok()) co_return rt::err(SessionError::network(std::move(opened).error()));
    net::FramedStream control = std::move(*opened);

    Nonce nonce;
    // Drawn afresh for each opening. The same bytes must go into Hello and into the proof's
    // binding, so the array stays unchanged from here on.
    randombytes_buf(nonce.data(), nonce.size());
    const auto greeting = hello(device, nonce);
    if (auto w = co_await write(control, greeting); !w.ok()) co_return rt::err(std::move(w).error());

    auto reply =
        co_await recv_control_timeout(control.receiver(), kLabelHelloAck, timings.hello_ack, *timings.clock);
    if (!reply.ok()) co_return rt::err(std::move(reply).error());
    auto ack = expect_hello_ack(std::move(*reply));
    if (!ack.ok()) co_return rt::err(std::move(ack).error());

    // Only a starting value: both branches below replace it, so this error never reaches the
    // caller.
    Step<protocol::Granted> granted = rt::err(SessionError::pake_failed());
    // Presence decides, not content: an empty string still takes the password proof.
    if (password)
        granted =
            co_await prove_password(control, *password, nonce, *ack, own_key, connection.peer_key, timings);
    else
        granted = co_await ask_approval(control, events, timings);
    if (!granted.ok()) co_return rt::err(std::move(granted).error());

    protocol::Permissions permissions;
    // Presence is asked so that a missing record becomes view-only, while a record that was sent
    // is taken as it is, even with no flag set.
    if (granted->has_permissions())
        permissions = granted->permissions();
    else
        permissions.set_view_only(true);
    const ConnectionPath path = connection_path_of(connection.path);

    // Emitted before the loop is started, since the loop reports Closed on the same channel and
    // could otherwise get ahead of Active.
    SessionEvent active = event::State{state::Active{path}};
    co_await emit_session_event(events, std::move(active));
    rt::logger("kestavon_session::controller")->info("Session aktiv (steuernd) path={}", name(path));

    auto [frames_tx, frames_rx] = rt::channel<VideoFrame>(FRAME_CHANNEL_CAPACITY);
    auto [commands_tx, commands_rx] = rt::channel<SessionCommand>(COMMAND_CHANNEL_CAPACITY);
    // The loop's lambda copies this stop and the handle receives the original afterwards, so a
    // stop requested through the handle reaches the loop's wait. Moving it into the handle first
    // would break that.
    SessionStop stop;
    const auto ex = co_await asio::this_coro::executor;
    auto reception = rt::spawn(
        ex,
        [c = connection.connection, tx = std::move(frames_tx), timings]() mutable {
            return accept_video_streams(std::move(c), std::move(tx), timings);
        },
        "video reception");
    // From here the loop owns the control stream and the event sender, so nothing below may write
    // or emit. The lambda is no coroutine itself: it moves its captures into
    // run_controller_session's by-value parameters, so the running session does not depend on the
    // lambda staying alive.
    auto loop = rt::spawn(
        ex,
        [control = std::move(control), connection, rx = std::move(commands_rx), events = std::move(events),
         stop, timings]() mutable {
            return run_controller_session(std::move(control), std::move(connection), std::move(rx),
                                          std::move(events), std::move(stop), timings);
        },
        "controller session");

    std::vector<protocol::MonitorInfo> monitors(granted->monitors().begin(), granted->monitors().end());
    ControllerHandle handle{
        std::move(commands_tx), std::move(frames_rx), std::move(monitors), std::move(permissions), path,
        std::move(stop)};
    co_return std::move(handle);
}

}  // namespace kestavon::session
