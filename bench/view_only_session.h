#pragma once
// The controlled end of a benchmark's session: granted view-only by an owner
// who always allows, its events read and dropped, so that only the picture
// path is measured.

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "identity/public_key.h"
#include "net/connect/peer_connection.h"
#include "remote/platform_backend.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "security/lockout.h"
#include "session/controlled_session.h"
#include "support/session/allowing_access_handler.h"

namespace kestavon::bench {

// Runs the controlled session on `connection` until it ends; dropping the
// sender of `calls` disconnects it, as the owner would.
inline asio::awaitable<rt::Result<void, session::SessionError>> run_view_only_session(
    net::PeerConnection connection, std::shared_ptr<remote::PlatformBackend> backend,
    identity::PublicKey own_key, rt::Receiver<session::CallSignal> calls) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    session::SessionContext context;
    protocol::Permissions view_only;
    view_only.set_view_only(true);
    context.access_handler = std::make_shared<testsupport::AllowingAccessHandler>(view_only);
    context.backend = std::move(backend);
    context.lockout = std::make_shared<security::Lockout>();
    context.own_key = own_key;
    auto [events_tx, events_rx] = rt::channel<session::SessionEvent>(64);
    auto drain = [rx = std::move(events_rx)]() mutable -> asio::awaitable<void> {
        while (co_await rx.receive()) {
        }
    };
    auto events = rt::spawn(ex, std::move(drain), "events");
    co_return co_await session::run_controlled_session(std::move(connection), std::move(context),
                                                       std::move(events_tx), std::move(calls));
}

}  // namespace kestavon::bench
