#include "service/core.h"

#include <utility>

#include "protocol/constants.h"

namespace kestavon::core {

CoreInner::CoreInner(CoreConfig cfg, asio::any_io_executor ex, IdentityRecord id)
    : config(std::move(cfg)),
      executor(std::move(ex)),
      identity(std::move(id)),
      unproven(std::make_shared<UnprovenSessions>(config.timings.unproven_per_address,
                                                  config.timings.unproven_total)),
      answered_offers(std::make_shared<AnsweredOffers>(config.timings.offers_at_once)) {}

asio::awaitable<std::optional<std::uint64_t>> Core::device_id() const {
    auto inner = inner_;
    auto identity = co_await inner->identity.read();
    co_return identity->device_id;
}

CoreEventReceiver Core::subscribe_from_start() const {
    std::lock_guard lock(inner_->first_receiver_guard);
    if (!inner_->first_receiver) return inner_->events.subscribe();
    CoreEventReceiver first = std::move(*inner_->first_receiver);
    inner_->first_receiver.reset();
    return first;
}

asio::awaitable<identity::Signature> Core::sign_with_device_key(std::vector<std::uint8_t> message) const {
    auto inner = inner_;
    auto identity = co_await inner->identity.read();
    co_return identity->device_key.sign(message);
}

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

asio::awaitable<void> Core::set_access_handler(std::shared_ptr<session::AccessHandler> handler) const {
    auto inner = inner_;
    std::shared_ptr<session::AccessHandler> old;  // released after the lock
    {
        auto slot = co_await inner->access_handler.write();
        old = std::exchange(*slot, std::move(handler));
    }
}

// Each operation keeps the state alive for as long as it runs.

asio::awaitable<std::vector<SessionSummary>> Core::list_sessions() const {
    auto inner = inner_;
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
