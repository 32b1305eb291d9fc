#pragma once
// The core-event bridge: one task per started core that emits each of its
// events to every page, in the broadcast's order. A session's event goes out
// twice, first as "session://<id>" with the session event alone, then as
// "core://event" with the whole event; every other event once as
// "core://event". Events lost because the bridge fell behind the broadcast
// are skipped without notice; the task ends when the broadcast closes (the
// core's state has been released).
//
// Each emit carries its weight: a session's statistics are Latest (keyed by
// session and form, so a waiting one is replaced by the newer), its call
// signals Lossy, everything else Kept; the window system drops by it when
// the pages fall behind.

#include <asio/awaitable.hpp>

#include <memory>

#include "service/core_event.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

asio::awaitable<void> forward_core_events(std::shared_ptr<WebviewShell> shell, core::CoreEventReceiver events);

}  // namespace kestavon::desktop
