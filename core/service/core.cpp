/*
 * Carries out the calls of a Core handle on the one state that all copies of the handle share.
 * Identity, password, handler and reflexive address each have a lock of their own, held for a
 * short block and released before the next is taken, so a result built from several of them is not
 * one atomic snapshot. Session calls are passed on to the registry. A session about to be
 * registered gets its settings from incoming_session_context(), which also wraps the access
 * handler so that requests are marked through key_on_record().
 */
#include "service/core.h"

#include <utility>

#include "identity/fingerprint.h"
#include "protocol/constants.h"
#include "runtime/coroutine_frame_warning.h"
#include "service/core_state.h"

namespace kestavon::core {
namespace {

// Tells the handler whether the asking key is on record here, so that its
// bound on open requests can keep places for the owner's own devices.
class MarkingOnRecord final : public session::AccessHandler {
public:
    MarkingOnRecord(std::shared_ptr<session::AccessHandler> inner, std::weak_ptr<CoreInner> core)
        : inner_(std::move(inner)), core_(std::move(core)) {}
    session::PendingDecision decide(session::AccessRequest request) override {
        // With the core gone the flag stays as the caller set it, and the request is still
        // decided. The strong pointer lives only for this statement, so a handler that takes long
        // does not hold the state.
        if (auto core = core_.lock()) request.peer_on_record = core->key_on_record(request.peer_key);
        return inner_->decide(std::move(request));
    }

private:
    std::shared_ptr<session::AccessHandler> inner_;
    std::weak_ptr<CoreInner> core_;
};

}  // namespace

// The limits are read from the member `config`, as `cfg` has already been moved from. Members are
// initialised in the order of their declaration, so `config` has to stay declared ahead of
// `unproven` and `answered_offers`.
CoreInner::CoreInner(CoreConfig cfg, asio::any_io_executor ex, IdentityRecord id)
    : config(std::move(cfg)),
      executor(std::move(ex)),
      identity(std::move(id)),
      unproven(std::make_shared<UnprovenSessions>(
          UnprovenSessions::Limits{config.timings.unproven_per_address, config.timings.unproven_total,
                                   config.timings.unproven_on_record})),
      answered_offers(std::make_shared<AnsweredOffers>(
          AnsweredOffers::Limits{config.timings.offers_at_once, config.timings.offers_on_record})) {}

bool CoreInner::key_on_record(const identity::PublicKey& key) {
    return proven_peers->contains(key) || known_peers.vouched_by_session(key);
}

// Each operation keeps the state alive for as long as it runs.

asio::awaitable<std::optional<std::uint64_t>> Core::device_id() const {
    // The body of an asio awaitable starts only when it is awaited, so the handle must live until
    // then. From here on this copy is used and the handle may go, even while the lock is waited
    // for.
    auto inner = inner_;
    auto identity = co_await inner->identity.read();
    co_return identity->device_id;
}

CoreEventReceiver Core::subscribe() const {
    return inner_->events.subscribe();
}

CoreEventReceiver Core::subscribe_from_start() const {
    std::lock_guard lock(inner_->first_receiver_guard);
    if (!inner_->first_receiver) return inner_->events.subscribe();
    // Moving out of the optional leaves it engaged, so without the reset below a second caller
    // would be given the moved-from receiver. start() fills it before Started is published, which
    // is how the first caller still gets that event.
    CoreEventReceiver first = std::move(*inner_->first_receiver);
    inner_->first_receiver.reset();
    return first;
}

asio::awaitable<identity::Signature> Core::sign_with_device_key(std::vector<std::uint8_t> message) const {
    auto inner = inner_;
    auto identity = co_await inner->identity.read();
    co_return identity->device_key.sign(message);
}

// start() awaits this once the endpoint is set and before discovery opens, so the announcement
// carries the bound port: with port 0 configured and, say, 50123 picked by the system, it is
// 50123.
asio::awaitable<AnnounceInfo> Core::announce_info() const {
    auto inner = inner_;
    AnnounceInfo info;
    {
        auto identity = co_await inner->identity.read();
        info.device_id = identity->device_id;
        info.name = identity->device_name;
        info.public_key = identity->device_key.public_key();
    }
    info.os = protocol::OWN_OS;
    info.port = inner->endpoint ? inner->endpoint->local_address().port() : 0;
    co_return info;
}

asio::awaitable<CoreStatus> Core::status() const {
    auto inner = inner_;
    CoreStatus status;
    {
        auto identity = co_await inner->identity.read();
        status.device_id = identity->device_id;
        status.fingerprint = identity::fingerprint_text(identity->device_key.public_key());
        status.device_name = identity->device_name;
    }
    // The value is copied out before the temporary read guard ends with this statement.
    status.reflexive_addr = *co_await inner->reflexive_addr.read();
    {
        auto password = co_await inner->access_password.read();
        status.has_access_password = password->has_value();
    }
    status.local_addr = inner->endpoint->local_address();
    if (inner->config.rendezvous) {
        status.rendezvous = inner->config.rendezvous->address.text();
        status.rendezvous_standing = inner->rendezvous_standing.current();
    }
    co_return status;
}

std::vector<net::LanDevice> Core::lan_devices() const {
    return net::list_lan_devices(inner_->discovery.get());
}

asio::awaitable<void> Core::set_access_handler(std::shared_ptr<session::AccessHandler> handler) const {
    auto inner = inner_;
    std::shared_ptr<session::AccessHandler> old;  // released after the lock
    {
        auto slot = co_await inner->access_handler.write();
        // Only the exchange happens under the lock. If this was the last reference, the old
        // handler's destructor, which can be any code, runs at the end of the function. A null
        // handler is accepted; sessions then get none.
        old = std::exchange(*slot, std::move(handler));
    }
}

const std::shared_ptr<identity::KeyStore>& Core::key_store() const {
    return inner_->config.key_store;
}

asio::awaitable<void> Core::set_access_password(std::optional<identity::SecretBytes> password) const {
    auto inner = inner_;
    std::optional<identity::SecretBytes> old;  // wiped after the lock
    {
        auto current = co_await inner->access_password.write();
        old = std::exchange(*current, std::move(password));
    }
}

asio::awaitable<session::SessionContext> Core::incoming_session_context(
    std::optional<protocol::DeviceInfo> vouched_peer, session::SessionStop stop) const {
    auto inner = inner_;
    session::SessionContext context;
    {
        auto password = co_await inner->access_password.read();
        context.access_password = *password;
    }
    {
        auto handler = co_await inner->access_handler.read();
        // The wrapper holds its own reference, so a handler replaced later lives on for the
        // sessions that took it. The core is passed on as a weak pointer.
        if (*handler) context.access_handler = std::make_shared<MarkingOnRecord>(*handler, inner);
    }
    {
        auto identity = co_await inner->identity.read();
        context.own_key = identity->device_key.public_key();
    }
    context.backend = inner->backend;
    context.lockout = inner->lockout;
    context.proven_keys = inner->proven_peers;
    context.timings = inner->timings().session;
    context.vouched_peer = std::move(vouched_peer);
    context.stop = std::move(stop);
    // The session must not keep the state alive: the core may be replaced
    // while it runs.
    context.recorded_key = [weak = std::weak_ptr<CoreInner>(inner)](std::uint64_t id) {
        // Holds the state only for the one lookup; once the state is gone the answer is none.
        auto inner_now = weak.lock();
        return inner_now ? inner_now->known_peers.lookup(id) : std::optional<identity::PublicKey>();
    };
    co_return context;
}

asio::awaitable<std::vector<SessionSummary>> Core::list_sessions() const {
    auto inner = inner_;
    // Awaited here instead of returning the registry's awaitable: `inner` has to stay in this
    // frame until the registry is done. The calls below do the same.
    co_return co_await inner->sessions.list_sessions();
}

asio::awaitable<rt::Result<void, UiError>> Core::send_session_command(std::uint64_t id,
                                                                      session::SessionCommand command) const {
    auto inner = inner_;
    co_return co_await inner->sessions.send_session_command(id, std::move(command));
}

asio::awaitable<rt::Result<void, UiError>> Core::send_call_signal(std::uint64_t id,
                                                                  session::CallSignal signal) const {
    auto inner = inner_;
    co_return co_await inner->sessions.send_call_signal(id, std::move(signal));
}

asio::awaitable<rt::Result<FrameReceiver, UiError>> Core::take_frames(std::uint64_t id) const {
    auto inner = inner_;
    co_return co_await inner->sessions.take_frames(id);
}

asio::awaitable<void> Core::disconnect_session(std::uint64_t id) const {
    auto inner = inner_;
    co_await inner->sessions.disconnect_session(id);
}

asio::awaitable<std::optional<SessionSummary>> Core::session_summary(std::uint64_t id) const {
    auto inner = inner_;
    co_return co_await inner->sessions.summary(id);
}

asio::awaitable<std::vector<protocol::MonitorInfo>> Core::session_monitors(std::uint64_t id) const {
    auto inner = inner_;
    co_return co_await inner->sessions.monitors(id);
}

asio::awaitable<std::optional<protocol::Permissions>> Core::session_permissions(std::uint64_t id) const {
    auto inner = inner_;
    co_return co_await inner->sessions.permissions(id);
}

}  // namespace kestavon::core
