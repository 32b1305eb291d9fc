#include "shell/event_bridge.h"

#include "session/session_json.h"
#include "shell/event_json.h"

namespace kestavon::desktop {

asio::awaitable<void> forward_core_events(std::shared_ptr<WebviewShell> shell, core::CoreEventReceiver events) {
    for (;;) {
        auto next = co_await events.receive();
        if (!next) {
            if (next.error().is_lagged()) continue;
            co_return;
        }
        const core::CoreEvent& event = next.value();
        if (const auto* s = std::get_if<core::event::Session>(&event)) {
            shell->emit(session_event_name(s->id), session::to_json_text(s->event));
        }
        shell->emit("core://event", core_event_json(event));
    }
}

}  // namespace kestavon::desktop
