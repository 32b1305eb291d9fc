/*
 * Moves events from one session's channel into the core's broadcast, one at a time and in order;
 * the plain variant runs the observed one with an empty observer.
 */
#include "service/core_event.h"

#include <utility>

namespace kestavon::core {

asio::awaitable<void> forward_events_observed(std::uint64_t id, SessionRole role, std::string peer_name,
                                              std::optional<std::uint64_t> peer_id,
                                              rt::Receiver<session::SessionEvent> session_events,
                                              CoreEventSender events,
                                              std::function<void(const session::SessionEvent&)> seen) {
    for (;;) {
        auto next = co_await session_events.receive();
        if (!next) co_return;
        if (seen) seen(*next);
        // The name is copied because the next round needs it again, while the event is moved, so
        // `seen` has to run before this line.
        event::Session tagged{id, role, peer_name, peer_id, std::move(*next)};
        events.send(CoreEvent(std::move(tagged)));
    }
}

asio::awaitable<void> forward_events(std::uint64_t id, SessionRole role, std::string peer_name,
                                     std::optional<std::uint64_t> peer_id,
                                     rt::Receiver<session::SessionEvent> session_events, CoreEventSender events) {
    // An empty function tests false, so the loop skips the call.
    std::function<void(const session::SessionEvent&)> unobserved;
    co_await forward_events_observed(id, role, std::move(peer_name), peer_id, std::move(session_events),
                                     std::move(events), std::move(unobserved));
}

}  // namespace kestavon::core
