#pragma once
// The command dispatcher: matches a page's command name byte for byte
// against the table of commands and runs the call as a task of its own on
// the runtime, returning at once. Every call is answered exactly once: with
// the body's result, its error record, the frame's refusal of an argument, or
// "Command <name> not found" for a name that is not in the table; a call
// whose task never ran to its end (the runtime stopped) is refused as
// "abgebrochen".
//
// Calls run concurrently, except session_input and session_command: the
// calls of one session go through one queue in the order they arrived, so a
// key's release never overtakes its press, a click never its move and a
// hangup never its ring. A queue holds at most the configuration's
// session_queue_limit calls, the one being handed to the session included;
// while the session does not take its commands (its own queue of 256 is
// full), the calls wait there. Past the limit nothing that matters is lost:
// a pointer move replaces the pointer move waiting at the end of the queue
// (which is answered null, as the pointer goes on to the newer position),
// and every other call (a press, a release, a wheel step, a command) still
// waits, up to session_queue_hard_limit; past that it is refused with
// "session_busy".

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/command_declaration.h"
#include "shell/command_frame.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

// The commands the pages can call, as their groups declare them.
std::span<const CommandEntry> command_table();

// The entry of exactly this name in `table`; nullptr when there is none.
const CommandEntry* find_command(std::string_view name,
                                 std::span<const CommandEntry> table = command_table());

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    explicit Dispatcher(std::shared_ptr<AppContext> app) : app_(std::move(app)) {}
    // Over another table of commands (tests: bodies no command has).
    Dispatcher(std::shared_ptr<AppContext> app, std::span<const CommandEntry> table)
        : app_(std::move(app)), table_(table) {}

    // On the main thread; never waits. Only the name is looked at here, and
    // the arguments are read in the call's task; a call in session order
    // has its arguments read on arrival, as its session picks its queue.
    void dispatch(std::string name, std::string args_json, CommandReply reply);

private:
    class ReplyOnce;
    struct Call {
        const CommandEntry* entry;
        CommandArgs args;
        std::shared_ptr<ReplyOnce> reply;
        bool pointer_move = false;  // a session_input of a mouse move, which a newer one may replace
    };

    void spawn_call(const CommandEntry* entry, std::string args_json, std::shared_ptr<ReplyOnce> reply);
    void enqueue(std::uint64_t session, Call call);
    asio::awaitable<void> drain(std::uint64_t session);

    std::shared_ptr<AppContext> app_;
    std::span<const CommandEntry> table_ = command_table();
    std::mutex m_;
    std::map<std::uint64_t, std::deque<Call>> queues_;  // a session's queue exists while it is drained
};

}  // namespace kestavon::desktop
