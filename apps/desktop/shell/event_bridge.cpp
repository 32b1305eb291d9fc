#include "shell/event_bridge.h"

#include <variant>

#include "session/session_json.h"
#include "shell/event_json.h"

namespace kestavon::desktop {

namespace {

// Statistics matter only as the newest of their session, call signals can
// be lost without harm to the session; everything else is kept.
EventWeight weight_of(const session::SessionEvent& e) {
    if (std::holds_alternative<session::event::Stats>(e)) return EventWeight::Latest;
    if (std::holds_alternative<session::event::CallSignal>(e)) return EventWeight::Lossy;
    return EventWeight::Kept;
}

}  // namespace

asio::awaitable<void> forward_core_events(std::shared_ptr<WebviewShell> shell, core::CoreEventReceiver events) {
    for (;;) {
        auto next = co_await events.receive();
        if (!next) {
            if (next.error().is_lagged()) continue;
            co_return;
        }
        const core::CoreEvent& event = next.value();
        const auto* s = std::get_if<core::event::Session>(&event);
        if (!s) {
            shell->emit("core://event", core_event_json(event));
            continue;
        }
        const EventWeight weight = weight_of(s->event);
        std::string name = session_event_name(s->id);
        // The two forms of one session's statistics replace only their own kind.
        std::string own_key = weight == EventWeight::Latest ? name : std::string();
        std::string core_key = weight == EventWeight::Latest ? "core://event " + name : std::string();
        shell->emit_weighted(std::move(name), session::to_json_text(s->event), weight, std::move(own_key));
        shell->emit_weighted("core://event", core_event_json(event), weight, std::move(core_key));
    }
}

}  // namespace kestavon::desktop
