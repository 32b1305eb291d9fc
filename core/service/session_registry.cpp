/*
 * Finds sessions by id and gives callers copies or moved-out parts, never references into the map,
 * so an entry may vanish while a caller still works with what it got. The role of an entry shows
 * in which optional parts are set: a controller handle, or a call-signal sender with a stop. The
 * two factories set them, and the operations test these parts, not the role in the summary. An id
 * is drawn first, the entry inserted under it, and removal or disconnect takes it out again.
 */
#include "service/session_registry.h"

#include <utility>

namespace kestavon::core {

UiError no_session_error() { return ui_error("no_session", "Session nicht gefunden"); }
UiError session_closed_error() { return ui_error("session_closed", "Session ist beendet"); }
// Shares its code with the unknown session, so only the text tells the two apart.
UiError no_frame_channel_error() {
    return ui_error("no_session", "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)");
}

// The separate stop and call-signal sender stay empty: a controller's stop and command channel are
// inside its handle.
SessionEntry SessionEntry::for_controller(SessionSummary summary, session::ControllerHandle handle,
                                          std::shared_ptr<const SessionProgress> progress) {
    SessionEntry e;
    e.summary = std::move(summary);
    e.controller.emplace(std::move(handle));
    e.progress = std::move(progress);
    return e;
}

// With no controller handle set, commands and frame requests for this entry answer "no_session",
// and its monitor list is empty.
SessionEntry SessionEntry::for_controlled(SessionSummary summary, CallSignalSender call_signals,
                                          session::SessionStop stop,
                                          std::shared_ptr<const SessionProgress> progress) {
    SessionEntry e;
    e.summary = std::move(summary);
    e.call_signals.emplace(std::move(call_signals));
    e.stop.emplace(std::move(stop));
    e.progress = std::move(progress);
    return e;
}

SessionSummary SessionEntry::current_summary() const {
    SessionSummary out = summary;
    // Overwrites both phase and end in the copy; the stored summary keeps the values it was
    // inserted with.
    if (progress) progress->apply(out);
    return out;
}

std::uint64_t SessionRegistry::next_id() {
    std::lock_guard lock(id_mutex_);
    return next_id_++;
}

asio::awaitable<void> SessionRegistry::insert(std::uint64_t id, SessionEntry entry) {
    std::optional<SessionEntry> displaced;  // released after the lock
    {
        auto sessions = co_await sessions_.lock();
        // try_emplace leaves its argument untouched when the id exists, so the entry can still be
        // moved in below. The old one is parked outside the block because destroying it drops its
        // senders, which can end a session and must not happen under the lock.
        auto [it, inserted] = sessions->try_emplace(id, std::move(entry));
        if (!inserted) {
            // Ids are never reused, so this does not happen; the newer entry wins.
            displaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
}

asio::awaitable<std::optional<SessionEntry>> SessionRegistry::remove(std::uint64_t id) {
    auto sessions = co_await sessions_.lock();
    auto it = sessions->find(id);
    if (it == sessions->end()) co_return std::nullopt;
    // Moved out before the erase, so the senders live on in the result and the session does not
    // end here.
    std::optional<SessionEntry> out(std::move(it->second));
    sessions->erase(it);
    co_return out;
}

// One lock covers the whole walk, so the set of sessions is consistent, while each phase is read
// when its entry is reached.
asio::awaitable<std::vector<SessionSummary>> SessionRegistry::list_sessions() {
    auto sessions = co_await sessions_.lock();
    std::vector<SessionSummary> out;
    out.reserve(sessions->size());
    for (const auto& [id, entry] : *sessions) out.push_back(entry.current_summary());
    co_return out;
}

// An id can be gone by the time the caller uses it; disconnecting such an id does nothing.
asio::awaitable<std::vector<std::uint64_t>> SessionRegistry::ids() {
    auto sessions = co_await sessions_.lock();
    std::vector<std::uint64_t> out;
    out.reserve(sessions->size());
    for (const auto& [id, entry] : *sessions) out.push_back(id);
    co_return out;
}

asio::awaitable<std::optional<SessionSummary>> SessionRegistry::summary(std::uint64_t id) {
    auto sessions = co_await sessions_.lock();
    auto it = sessions->find(id);
    if (it == sessions->end()) co_return std::nullopt;
    co_return it->second.current_summary();
}

asio::awaitable<std::vector<protocol::MonitorInfo>> SessionRegistry::monitors(std::uint64_t id) {
    auto sessions = co_await sessions_.lock();
    auto it = sessions->find(id);
    // An unknown id, a controlled session and a controller without monitors all look the same to
    // the caller.
    if (it == sessions->end() || !it->second.controller) co_return std::vector<protocol::MonitorInfo>{};
    co_return it->second.controller->monitors;
}

asio::awaitable<std::optional<protocol::Permissions>> SessionRegistry::permissions(std::uint64_t id) {
    auto sessions = co_await sessions_.lock();
    auto it = sessions->find(id);
    if (it == sessions->end() || !it->second.controller) co_return std::nullopt;
    co_return it->second.controller->permissions;
}

asio::awaitable<rt::Result<void, UiError>> SessionRegistry::send_session_command(std::uint64_t id,
                                                                                 session::SessionCommand command) {
    std::optional<rt::Sender<session::SessionCommand>> commands;
    {
        auto sessions = co_await sessions_.lock();
        auto it = sessions->find(id);
        // Only the sender is copied under the lock. The wait for room then happens on the copy, so
        // one session's full queue does not block lookups or a disconnect.
        if (it != sessions->end() && it->second.controller) commands.emplace(it->second.controller->commands);
    }
    if (!commands) co_return rt::err(no_session_error());
    auto sent = co_await commands->send(std::move(command));
    if (!sent) co_return rt::err(session_closed_error());
    co_return rt::ok<UiError>();
}

asio::awaitable<rt::Result<void, UiError>> SessionRegistry::send_call_signal(std::uint64_t id,
                                                                             session::CallSignal signal) {
    std::optional<rt::Sender<session::SessionCommand>> commands;
    std::optional<CallSignalSender> call_signals;
    {
        auto sessions = co_await sessions_.lock();
        auto it = sessions->find(id);
        if (it == sessions->end()) co_return rt::err(no_session_error());
        if (it->second.controller) commands.emplace(it->second.controller->commands);
        if (it->second.call_signals) call_signals.emplace(*it->second.call_signals);
    }
    // Starts as Closed, so an entry that has neither sender reports "session_closed".
    rt::Result<void, rt::SendError> sent = rt::err(rt::SendError::Closed);
    if (commands) {
        session::SessionCommand call = session::command::Call{std::move(signal)};
        sent = co_await commands->send(std::move(call));
    } else if (call_signals) {
        sent = co_await call_signals->send(std::move(signal));
    }
    if (!sent) co_return rt::err(session_closed_error());
    co_return rt::ok<UiError>();
}

asio::awaitable<rt::Result<FrameReceiver, UiError>> SessionRegistry::take_frames(std::uint64_t id) {
    auto sessions = co_await sessions_.lock();
    auto it = sessions->find(id);
    // The handle stays in the entry after its receiver has been moved out, so the flag has to
    // record the handover. Test and set happen under one lock: of two simultaneous calls, one gets
    // the frames and the other the error.
    if (it == sessions->end() || !it->second.controller || it->second.frames_taken) {
        co_return rt::err(no_frame_channel_error());
    }
    it->second.frames_taken = true;
    co_return std::move(it->second.controller->frames);
}

asio::awaitable<void> SessionRegistry::disconnect_session(std::uint64_t id) {
    // Removal comes first: from here on lookups miss the session, and a second disconnect finds
    // nothing and returns. The stop is requested on the entry now owned here, with the map
    // unlocked again.
    auto entry = co_await remove(id);
    if (!entry) co_return;
    // The stop reaches the session whatever it is waiting for; the command
    // queue may be full and its reader stuck behind a stalled stream.
    if (entry->controller) entry->controller->stop.request();
    if (entry->stop) entry->stop->request();
    // Releasing the entry drops its senders: the call-signal channel of a
    // controlled session closes as well.
}

}  // namespace kestavon::core
