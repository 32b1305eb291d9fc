#pragma once
// Every running session of the device, both roles, by session id, and the
// operations the commands call on them. Entries come from the outgoing
// connect (once access was granted) and from the incoming path (before the
// session runs), which also removes an incoming entry when its session ends;
// a controller entry stays, its command channel closed, until it is
// disconnected.
//
// The map sits behind an asynchronous mutex that every operation holds only
// for its lookup and copy: nothing waits on a channel, and nothing ends a
// session, while holding it. The id counter has a plain mutex of its own.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "service/frame_receiver.h"
#include "service/session_progress.h"
#include "service/session_summary.h"
#include "service/ui_error.h"
#include "session/call_signal.h"
#include "session/controller_handle.h"
#include "session/session_command.h"
#include "session/session_stop.h"
#include "session/video_frame.h"

namespace kestavon::core {

using CallSignalSender = rt::Sender<session::CallSignal>;

// Each controlled session's channel of call signals from the user interface.
inline constexpr std::size_t kCallSignalCapacity = 32;

struct SessionEntry {
    SessionSummary summary;
    // Exactly for a Controller entry.
    std::optional<session::ControllerHandle> controller;
    // The controller's frame receiver has been handed out.
    bool frames_taken = false;
    // Exactly for a Controlled entry; dropping it tells the session to end.
    std::optional<CallSignalSender> call_signals;
    // Exactly for a Controlled entry: ends the session whatever it waits for.
    std::optional<session::SessionStop> stop;
    // Fed by the session's event forwarder; the summaries handed out carry
    // its phase. None: the summary's own phase stands.
    std::shared_ptr<const SessionProgress> progress;

    static SessionEntry for_controller(SessionSummary summary, session::ControllerHandle handle,
                                       std::shared_ptr<const SessionProgress> progress = nullptr);
    static SessionEntry for_controlled(SessionSummary summary, CallSignalSender call_signals,
                                       session::SessionStop stop = {},
                                       std::shared_ptr<const SessionProgress> progress = nullptr);

    // The summary with the session's phase of this moment.
    SessionSummary current_summary() const;
};

class SessionRegistry {
public:
    SessionRegistry() = default;
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // The next session id: 1 for the first session of a core state, then 2,
    // 3, ... Never reused, also when the session that took it failed.
    std::uint64_t next_id();

    // Enters a session under an id from next_id().
    asio::awaitable<void> insert(std::uint64_t id, SessionEntry entry);
    // Takes the entry out, if it is still there; the caller releases it.
    asio::awaitable<std::optional<SessionEntry>> remove(std::uint64_t id);

    // Copies of every summary with its phase of this moment, in id order;
    // empty for an empty registry.
    asio::awaitable<std::vector<SessionSummary>> list_sessions();
    asio::awaitable<std::vector<std::uint64_t>> ids();
    asio::awaitable<std::optional<SessionSummary>> summary(std::uint64_t id);
    // A controller entry's monitors and permissions; empty / none otherwise.
    asio::awaitable<std::vector<protocol::MonitorInfo>> monitors(std::uint64_t id);
    asio::awaitable<std::optional<protocol::Permissions>> permissions(std::uint64_t id);

    // Queues a command for a controller session, waiting while its channel is
    // full. "no_session" for an unknown id or a controlled session,
    // "session_closed" once the session loop has ended.
    asio::awaitable<rt::Result<void, UiError>> send_session_command(std::uint64_t id,
                                                                    session::SessionCommand command);
    // To a controller session as its Call command, to a controlled session on
    // its call-signal channel, waiting for room either way. "no_session" for
    // an unknown id, "session_closed" when the session no longer reads it.
    asio::awaitable<rt::Result<void, UiError>> send_call_signal(std::uint64_t id, session::CallSignal signal);
    // A controller session's frames, once. "no_session" for an unknown id, a
    // controlled session, or a second call.
    asio::awaitable<rt::Result<FrameReceiver, UiError>> take_frames(std::uint64_t id);
    // Removes the entry and ends its session; nothing for an unknown id.
    // Returns at once whatever state the session is in: a controller session
    // is stopped out of band (even with its command queue full or its stream
    // stalled), and so is a controlled one (in its opening, waiting for the
    // owner, or writing to a peer that reads nothing); its call-signal
    // channel closes too.
    asio::awaitable<void> disconnect_session(std::uint64_t id);

private:
    rt::Locked<std::map<std::uint64_t, SessionEntry>> sessions_;
    std::mutex id_mutex_;
    std::uint64_t next_id_ = 1;
};

// The registry's failures.
UiError no_session_error();
UiError session_closed_error();
UiError no_frame_channel_error();

}  // namespace kestavon::core
