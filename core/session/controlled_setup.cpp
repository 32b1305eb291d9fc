/*
 * Takes a fresh peer connection through the opening of a controlled session and hands back the
 * control stream, the permissions, the capturer and the monitor list. The steps run in a fixed
 * order in one coroutine: accept the stream, read Hello, check the version, answer with a nonce,
 * check the lockout, then either a password exchange or the owner's decision, and last the grant.
 * Later steps rely on what earlier ones stored, namely the stream, the Hello and the nonce. A step
 * that fails returns the error that ends the opening, in many cases after a refusal has been sent
 * to the controller.
 */
#include "session/controlled_setup.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <chrono>
#include <string>
#include <utility>

#include "identity/fingerprint.h"
#include "protocol/constants.h"
#include "protocol/enum_names.h"
#include "protocol/version.h"
#include "runtime/logging.h"
#include "runtime/timeout.h"
#include "security/pake.h"
#include "session/auth_error.h"
#include "session/connection_path.h"
#include "session/peer_description.h"

namespace kestavon::session {
namespace {

using Outcome = rt::Result<GrantedSession, SessionError>;
using Message = protocol::ControlMessage;
using Body = Message::BodyCase;

// Length in bytes of the nonce sent in HelloAck, which later goes into the PAKE binding.
constexpr std::size_t kNonceLen = 32;
// What a controller is told whose request for approval found no place.
constexpr std::string_view kTooManyRequests = "zu viele offene Anfragen";
constexpr std::size_t kResumeTokenLen = 32;

// The string serves as a byte buffer, filled by libsodium's cryptographic generator. It may hold
// zero bytes, so its size counts and it must not be handled as a C string.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

// A view without a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a proved password grants without asking the owner. With remote_control set and view_only
// clear, run_session goes on to open an input injector; changing either of the two leaves the
// session without input.
protocol::Permissions password_permissions() {
    protocol::Permissions p;
    p.set_remote_control(true);
    p.set_view_only(false);
    p.set_clipboard(true);
    p.set_file_transfer(true);
    p.set_audio(true);
    p.set_restart(true);
    p.set_shutdown(true);
    return p;
}

// The owner's answer within `limit` of `clock`; none once the limit ran out.
asio::awaitable<std::optional<AccessDecision>> answer_within(const rt::Clock& clock, std::chrono::milliseconds limit,
                                                             PendingDecision pending) {
    // The error of with_timeout stands for the expired limit and becomes an empty optional, which
    // ask_owner treats like a no.
    auto answered = co_await rt::with_timeout(clock, limit, std::move(pending));
    if (!answered.ok()) co_return std::nullopt;
    co_return std::move(answered).value();
}

// One opening, step by step; each step returns the error that ends it.
class Opening {
public:
    // Connection, context and events are held by reference and must outlive the coroutine;
    // run_controlled_session keeps them in its own frame. An Opening serves one run, because grant
    // moves the stream out of it.
    Opening(const net::PeerConnection& c, const SessionContext& ctx, rt::Sender<SessionEvent>& events)
        : c_(c), ctx_(ctx), events_(events) {}

    // Authenticating is reported before any waiting starts, so it precedes every outcome,
    // including a controller that never opens its stream.
    asio::awaitable<Outcome> run() {
        event::State authenticating{state::Authenticating{}};
        co_await emit_session_event(events_, std::move(authenticating));

        auto accepted = co_await rt::with_timeout(*ctx_.timings.clock, ctx_.timings.control_stream,
                                                  net::accept_bi_stream(c_.connection));
        // Two results are nested here: the outer one fails when the time ran out, the inner one
        // when accepting the stream failed.
        if (!accepted.ok()) co_return rt::err(SessionError::timed_out(STEP_CONTROL_STREAM));
        if (!accepted->ok()) co_return rt::err(SessionError::network(std::move(*accepted).error()));
        // From here on receive, send and refuse may be used; they dereference control_ without
        // checking it.
        control_.emplace(std::move(*accepted).value());

        auto hello = co_await receive(ctx_.timings.hello, STEP_HELLO);
        if (!hello.ok()) co_return rt::err(std::move(hello).error());
        // The kind is checked before mutable_hello, because a mutable accessor on another body
        // would discard that body and create an empty Hello.
        if (hello->body_case() != Body::kHello) co_return rt::err(SessionError::protocol("Hello erwartet"));
        hello_.Swap(hello->mutable_hello());

        // The order shows on the wire: an incompatible controller gets a Bye and no HelloAck,
        // while a locked one gets HelloAck first and then the refusal.
        if (auto r = co_await check_version(); !r.ok()) co_return rt::err(std::move(r).error());
        if (auto r = co_await send_hello_ack(); !r.ok()) co_return rt::err(std::move(r).error());
        if (auto r = co_await check_lockout(); !r.ok()) co_return rt::err(std::move(r).error());

        auto proof = co_await receive(ctx_.timings.auth_proof, STEP_AUTH_PROOF);
        if (!proof.ok()) co_return rt::err(std::move(proof).error());
        if (proof->body_case() != Body::kAuthProof) co_return rt::err(SessionError::protocol("AuthProof erwartet"));
        // Refers into `proof`, which lives in this coroutine's frame and so stays valid across the
        // awaits below.
        const protocol::AuthProof& p = proof->auth_proof();

        // Filled by the password path alone; after an owner's approval no PAKE has run and grant
        // sends it empty.
        std::string own_confirmation;
        protocol::Permissions granted;
        if (p.proof_case() == protocol::AuthProof::kPake) {
            auto proved = co_await prove_password(p.pake());
            if (!proved.ok()) co_return rt::err(std::move(proved).error());
            own_confirmation = std::move(proved).value();
            granted = password_permissions();
        } else if (p.proof_case() == protocol::AuthProof::kRequestApproval && p.request_approval()) {
            auto approved = co_await ask_owner();
            if (!approved.ok()) co_return rt::err(std::move(approved).error());
            granted = std::move(approved).value();
        } else {
            // Reached by an unknown or missing proof and also by request_approval set to false,
            // which asks for nothing.
            co_return co_await refuse(protocol::ERROR_CODE_NOT_SUPPORTED, "Nachweisart nicht unterstützt",
                                      SessionError::rejected(protocol::ERROR_CODE_NOT_SUPPORTED, "Nachweisart"));
        }
        co_return co_await grant(std::move(granted), std::move(own_confirmation));
    }

private:
    // Reads the next control message within `limit`.
    asio::awaitable<rt::Result<Message, SessionError>> receive(std::chrono::milliseconds limit, const char* step) {
        // An expired limit is reported as TimedOut with the caller's step label, a failed read as
        // a network error, so the two remain distinguishable.
        auto read =
            co_await rt::with_timeout(*ctx_.timings.clock, limit, net::read_control_message(*control_));
        if (!read.ok()) co_return rt::err(SessionError::timed_out(step));
        if (!read->ok()) co_return rt::err(SessionError::network(std::move(*read).error()));
        co_return std::move(*read).value();
    }

    // Sets no time limit of its own; a write to a peer that reads nothing lasts until it fails or
    // the session's stop abandons the opening.
    asio::awaitable<rt::Result<void, SessionError>> send(const Message& m) {
        auto written = co_await net::write_control_message(*control_, m);
        if (!written.ok()) co_return rt::err(SessionError::network(std::move(written).error()));
        co_return rt::ok<SessionError>();
    }

    // Tells the controller `text` with `code`, then ends with `local`; a
    // refusal that cannot be written ends with the write's error instead.
    asio::awaitable<rt::Result<GrantedSession, SessionError>> refuse(std::int32_t code, std::string_view text,
                                                                     SessionError local) {
        // The result type has a success value, but both ways out return an error. Callers with
        // another result type therefore take .error() without testing first.
        const Message refusal = auth_error(code, text);
        if (auto r = co_await send(refusal); !r.ok()) co_return rt::err(std::move(r).error());
        co_return rt::err(std::move(local));
    }

    // A Hello without a version is passed on as null and leaves mismatch.peer empty. The answer is
    // a Bye, not an authentication error, and the same text goes to the controller and into the
    // local error.
    asio::awaitable<rt::Result<void, SessionError>> check_version() {
        const protocol::Version* peer = hello_.has_protocol_version() ? &hello_.protocol_version() : nullptr;
        if (protocol::is_compatible(peer)) co_return rt::ok<SessionError>();
        protocol::VersionMismatch mismatch{protocol::own_version(), std::nullopt};
        if (peer) mismatch.peer = *peer;
        const std::string text = mismatch.message();
        Message bye;
        bye.mutable_bye()->set_reason(protocol::ERROR_CODE_PROTOCOL_INCOMPATIBLE);
        bye.mutable_bye()->set_detail(text);
        if (auto r = co_await send(bye); !r.ok()) co_return r;
        co_return rt::err(SessionError::protocol(text));
    }

    asio::awaitable<rt::Result<void, SessionError>> send_hello_ack() {
        // Drawn once and kept as a member: prove_password must bind exactly the nonce the
        // controller received here.
        own_nonce_ = random_bytes(kNonceLen);
        Message m;
        auto* ack = m.mutable_hello_ack();
        *ack->mutable_protocol_version() = protocol::own_version();
        for (std::string_view cap : protocol::CAPABILITIES) ack->add_capabilities(std::string(cap));
        // The password method is offered when one is configured, approval without condition. This
        // is an offer only; prove_password checks again, since a controller may send a PAKE
        // message regardless.
        if (ctx_.access_password) ack->add_accepted_methods(protocol::AUTH_METHOD_PASSWORD);
        ack->add_accepted_methods(protocol::AUTH_METHOD_APPROVAL);
        ack->set_nonce(own_nonce_);
        co_return co_await send(m);
    }

    // Whether the lock of every peer holds this controller: not when its key
    // proved the password here before.
    security::Lockout::GlobalLock global_lock() const {
        // Without a store of proven keys no controller is spared.
        const bool proven = ctx_.proven_keys && ctx_.proven_keys->contains(c_.peer_key);
        return proven ? security::Lockout::GlobalLock::Spares : security::Lockout::GlobalLock::Holds;
    }

    // The controller is told how long the lock still lasts, while the local error carries a fixed
    // text.
    asio::awaitable<rt::Result<GrantedSession, SessionError>> refuse_locked(
        security::Lockout::Duration left) {
        co_return co_await refuse(
            protocol::ERROR_CODE_AUTH_LOCKED, security::lockout_text(left),
            SessionError::rejected(protocol::ERROR_CODE_AUTH_LOCKED, "Zu viele Fehlversuche"));
    }

    // Once per session, whatever proof follows; a password proof is checked
    // again when its confirmation is verified.
    asio::awaitable<rt::Result<void, SessionError>> check_lockout() {
        // An empty result means no lock applies to this controller; otherwise it is the time left,
        // which goes into the refusal.
        const auto remaining =
            ctx_.lockout->remaining(c_.peer_key, security::Lockout::Clock::now(), global_lock());
        if (!remaining) co_return rt::ok<SessionError>();
        auto refused = co_await refuse_locked(*remaining);
        co_return rt::err(std::move(refused).error());
    }

    // The controller has our reply and could test its guess with any
    // confirmation it likes: an exchange that ends without one costs the
    // same as a wrong one, or a stranger would guess for free by hanging up.
    SessionError counted(SessionError error) {
        // Hands the error back unchanged, so a return statement can record the failure and report
        // it in one expression.
        ctx_.lockout->record_failure(c_.peer_key, security::Lockout::Clock::now());
        return error;
    }

    // The controller's SPAKE2 message in, our reply out, its confirmation
    // checked. Returns our own confirmation.
    asio::awaitable<rt::Result<std::string, SessionError>> prove_password(const std::string& controller_message) {
        // Ends before any reply has been computed from a password, so nothing is recorded as a
        // failed attempt.
        if (!ctx_.access_password) {
            auto refused = co_await refuse(protocol::ERROR_CODE_AUTH_FAILED, "Kein Passwort gesetzt",
                                           SessionError::rejected(protocol::ERROR_CODE_AUTH_FAILED, "kein Passwort konfiguriert"));
            co_return rt::err(std::move(refused).error());
        }
        // Ties the exchange to both nonces and both keys, the controller's before ours in each
        // pair. The spans point into hello_ and own_nonce_, which must not change while the
        // binding is in use.
        const security::PakeBinding binding{bytes_of(hello_.nonce()), bytes_of(own_nonce_), c_.peer_key,
                                            ctx_.own_key};
        security::PakeStart started = security::start_pake(security::PakeRole::Controlled, *ctx_.access_password, binding);

        Message reply;
        // Built with an explicit length, because the message is binary and may contain zero bytes.
        reply.mutable_auth_result()->set_pake_reply(
            std::string(reinterpret_cast<const char*>(started.message.data()), started.message.size()));
        if (auto r = co_await send(reply); !r.ok()) co_return rt::err(std::move(r).error());

        // Only a malformed message ends here (length, side letter, not a
        // point): those checks do not involve the password. Whatever passes
        // them goes on to the confirmation, even a message made of the
        // password alone, so that no guess ends differently from another.
        auto finished = security::finish_pake(std::move(started.state), bytes_of(controller_message));
        // The controller gets no refusal message in this case; the session simply ends with the
        // local error.
        if (!finished.ok()) co_return rt::err(SessionError::pake_failed());
        const security::PakeSession pake = std::move(finished).value();

        auto confirmation = co_await receive(ctx_.timings.pake_confirmation, STEP_PAKE_CONFIRMATION);
        // A limit that ran out and a broken connection both count as a failed attempt.
        if (!confirmation.ok()) co_return rt::err(counted(std::move(confirmation).error()));
        // The confirmation travels in the same pake field as the controller's first message; only
        // its place in the sequence tells them apart.
        if (confirmation->body_case() != Body::kAuthProof ||
            confirmation->auth_proof().proof_case() != protocol::AuthProof::kPake)
            co_return rt::err(counted(SessionError::protocol("PAKE-Bestätigung erwartet")));

        // Checked for the Controller role, while our own confirmation below is made for the
        // Controlled role.
        const bool verified = security::verify_confirm_mac(pake, security::PakeRole::Controller,
                                                           bytes_of(confirmation->auth_proof().pake()));
        // Asked afresh instead of reusing the answer from check_lockout, since time has passed and
        // another session may have proved this key meanwhile.
        const security::Lockout::GlobalLock global = global_lock();
        // The check's result goes to the lockout, and what follows depends on the verdict alone. A
        // lock that began while this exchange was waiting can thus still refuse it.
        const auto verdict =
            ctx_.lockout->settle(c_.peer_key, security::Lockout::Clock::now(), verified, global);
        using Kind = security::Lockout::Verdict::Kind;
        if (verdict.kind == Kind::Locked) {
            auto refused = co_await refuse_locked(verdict.locked_for);
            co_return rt::err(std::move(refused).error());
        }
        // Any kind besides Locked and Rejected continues to success, so a kind added to Verdict
        // needs a branch of its own here.
        if (verdict.kind == Kind::Rejected) {
            auto refused = co_await refuse(protocol::ERROR_CODE_AUTH_FAILED, "Passwort falsch",
                                           SessionError::rejected(protocol::ERROR_CODE_AUTH_FAILED, "Passwort falsch"));
            co_return rt::err(std::move(refused).error());
        }
        // Must stay behind both refusals, since a remembered key is spared the lock that holds
        // every peer.
        remember_proven();
        // Made only after the controller's confirmation was accepted, and sent with the grant, so
        // a controller that failed never receives it.
        const security::ConfirmMac own = security::confirm_mac(pake, security::PakeRole::Controlled);
        co_return std::string(reinterpret_cast<const char*>(own.data()), own.size());
    }

    void remember_proven() {
        // A key that cannot be stored costs a warning and nothing more: the password has been
        // proved, and the session goes on.
        if (!ctx_.proven_keys) return;
        if (auto kept = ctx_.proven_keys->remember(c_.peer_key); !kept)
            rt::logger("kestavon_session::controlled")
                ->warn("Schlüssel mit bewiesenem Passwort nicht gespeichert error={}",
                       kept.error().message());
    }

    // The owner decides within the limit; no answer is a refusal.
    asio::awaitable<rt::Result<protocol::Permissions, SessionError>> ask_owner() {
        session::AccessRequest request;
        request.request_id = session::new_access_request_id();
        request.peer = requesting_peer(hello_, ctx_.vouched_peer);
        request.peer_key = c_.peer_key;
        std::optional<identity::PublicKey> recorded;
        // The recorded key is looked up only if the peer has an id and the context offers a
        // lookup; otherwise peer_confirmed receives an empty one.
        if (request.peer.has_id() && ctx_.recorded_key)
            recorded = ctx_.recorded_key(request.peer.id().value());
        request.peer_confirmed =
            peer_confirmed(request.peer, ctx_.vouched_peer.has_value(), recorded, c_.peer_key);
        // Computed from the key of the connection itself, not from anything the Hello states.
        request.fingerprint = identity::fingerprint_text(c_.peer_key);
        request.path = c_.path;

        // Stays empty when there is no handler or the limit ran out; both then fall through to the
        // refusal at the end.
        std::optional<session::AccessDecision> decision;
        if (ctx_.access_handler) {
            // The request is moved away here, so every field must be set before this call. An
            // error means the connection ended, and no refusal is sent to a peer that has gone.
            auto answered = co_await owner_answer(ctx_.access_handler->decide(std::move(request)));
            if (!answered.ok()) co_return rt::err(std::move(answered).error());
            decision = std::move(answered).value();
        }
        // The permissions are the owner's own choice and may be narrower than those a password
        // brings.
        if (decision && decision->is_allow()) co_return *decision->permissions();
        // Has its own code, so the controller can tell a full queue from an owner who said no.
        if (decision && decision->is_busy()) {
            auto busy = co_await refuse(
                protocol::ERROR_CODE_RATE_LIMITED, kTooManyRequests,
                SessionError::rejected(protocol::ERROR_CODE_RATE_LIMITED, std::string(kTooManyRequests)));
            co_return rt::err(std::move(busy).error());
        }
        auto refused = co_await refuse(protocol::ERROR_CODE_REJECTED_BY_USER, "Zugriff abgelehnt",
                                       SessionError::rejected(protocol::ERROR_CODE_REJECTED_BY_USER, "Benutzer hat abgelehnt"));
        co_return rt::err(std::move(refused).error());
    }

    // The owner's answer within the decision limit (none once it ran out),
    // or the connection's end if the peer leaves first: the request is then
    // withdrawn from the owner at once instead of waiting out the limit for
    // a peer that has gone.
    asio::awaitable<rt::Result<std::optional<session::AccessDecision>, SessionError>> owner_answer(
        session::PendingDecision pending) {
        using asio::experimental::deferred;
        const auto ex = co_await asio::this_coro::executor;
        // wait_for_one cancels the slower branch as soon as one finishes, and the group completes
        // once both have ended. The bindings follow the order of the operations: exception and
        // value of the answer, then exception and value of the close.
        auto [order, answer_failure, answered, close_failure, closed] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, answer_within(*ctx_.timings.clock, ctx_.timings.owner_decision, std::move(pending)),
                               deferred),
                asio::co_spawn(ex, c_.connection->closed(), deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // order lists the branches as they finished: {0, 1} means the answer or its limit came
        // first, {1, 0} that the connection closed first. Only the winner's value is used, since
        // the other branch was cancelled.
        if (order[0] == 0) {
            if (answer_failure) std::rethrow_exception(answer_failure);
            co_return std::move(answered);
        }
        if (close_failure) std::rethrow_exception(close_failure);
        co_return rt::err(SessionError::network(net::NetError::connection_lost(std::move(closed))));
    }

    asio::awaitable<Outcome> grant(protocol::Permissions permissions, std::string own_confirmation) {
        // The capturer is opened before anything is granted, so a failure can still go out as a
        // refusal on control_.
        auto opened = ctx_.backend->open_capturer();
        if (!opened.ok()) {
            // The controller learns why instead of seeing the connection drop.
            SessionError failed = SessionError::capture_failed(std::move(opened).error());
            const std::string text = failed.message();
            co_return co_await refuse(protocol::ERROR_CODE_INTERNAL, text, std::move(failed));
        }
        // Moves the stream out of control_; from here on send and refuse must not be used, and the
        // grant is written through session.control.
        GrantedSession session{std::move(*control_), permissions, std::move(opened).value(), {}};
        session.monitors = session.capturer->monitors();

        Message m;
        auto* g = m.mutable_auth_result()->mutable_granted();
        *g->mutable_permissions() = permissions;
        // Fresh random bytes for each grant.
        g->set_resume_token(random_bytes(kResumeTokenLen));
        // The controller receives the same list that stays in the session, from which run_session
        // derives the initial placement; both sides thus start from the same monitors.
        for (const remote::MonitorInfo& mon : session.monitors) {
            auto* info = g->add_monitors();
            info->set_index(mon.index);
            info->set_name(mon.name);
            info->set_width(mon.width);
            info->set_height(mon.height);
            info->set_scale(mon.scale);
            info->set_primary(mon.primary);
        }
        g->set_pake_confirmation(std::move(own_confirmation));
        auto written = co_await net::write_control_message(session.control, m);
        if (!written.ok()) co_return rt::err(SessionError::network(std::move(written).error()));

        // Active is reported only after the grant was written, so a failed write never shows as an
        // active session.
        event::State active{state::Active{connection_path_of(c_.path)}};
        co_await emit_session_event(events_, std::move(active));
        rt::logger("kestavon_session::controlled")
            ->info("Session aktiv (kontrolliert) peer={} path={}", peer_log_name(hello_, ctx_.vouched_peer),
                   protocol::path_kind_name(c_.path));
        co_return session;
    }

    const net::PeerConnection& c_;
    const SessionContext& ctx_;
    rt::Sender<SessionEvent>& events_;
    // Empty until run has accepted the stream.
    std::optional<net::FramedStream> control_;
    protocol::Hello hello_;
    std::string own_nonce_;
};

}  // namespace

asio::awaitable<rt::Result<GrantedSession, SessionError>> open_controlled_session(
    const net::PeerConnection& connection, const SessionContext& context, rt::Sender<SessionEvent>& events) {
    // Lives in this coroutine's frame until run has finished, which run needs because it works on
    // the object's members across its awaits.
    Opening opening(connection, context, events);
    co_return co_await opening.run();
}

}  // namespace kestavon::session
