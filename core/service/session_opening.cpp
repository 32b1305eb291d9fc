/*
 * Opens the controller's side of a session over an existing connection and records peer keys. The
 * opening gathers this device's public key and description, hands them over together with the
 * connection, password and event channel, and turns a failure into an error for the user
 * interface. Recording a key is separate and cannot fail towards the caller.
 */
#include "service/session_opening.h"

#include "identity/device_id.h"
#include "runtime/logging.h"
#include "service/core_state.h"
#include "service/error_codes.h"
#include "service/log_target.h"
#include "service/registration.h"
#include "session/controller_session.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::core {

asio::awaitable<void> emit_state(rt::Sender<session::SessionEvent>& events, session::SessionState state) {
    session::SessionEvent event = session::event::State{state};
    co_await session::emit_session_event(events, std::move(event));
}

asio::awaitable<rt::Result<session::ControllerHandle, UiError>> open_session(
    Core core, net::PeerConnection connection, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events) {
    identity::PublicKey own_key{};
    {
        // The key is copied out in a scope of its own, so the identity lock is free again before
        // the exchange with the peer, which could otherwise hold up a registration that stores an
        // ID.
        auto identity = co_await core->identity.read();
        own_key = identity->device_key.public_key();
    }
    protocol::DeviceInfo device = co_await local_device_info(core);
    auto opened = co_await session::open_controller_session(std::move(connection), own_key, std::move(device),
                                                            std::move(password), std::move(events),
                                                            core->timings().session);
    if (!opened) co_return rt::err(error_code_from_session(opened.error()));
    co_return std::move(*opened);
}

void remember_vouched_key(const Core& core, std::uint64_t id, const identity::PublicKey& key,
                          KeySource source) {
    // An ID that breaks the device-ID rule is skipped without a log entry.
    if (!identity::check_device_id(id)) return;
    if (auto kept = core->known_peers.remember(id, key, source); !kept)
        rt::logger(kCoreLog)->warn("Schlüssel der Gegenstelle nicht gespeichert error={}",
                                   kept.error().message());
}

}  // namespace kestavon::core
