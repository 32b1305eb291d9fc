/*
 * Looks up a page's command by name and runs its body as a task on the runtime. Most calls get a
 * task of their own; a call marked in_session_order joins its session's queue, which a single
 * drain task empties one call at a time. The mutex guards the map of queues and is released before
 * a body runs or a reply is sent. The reply travels with the call in a ReplyOnce, so a call that
 * is dropped on the way is still answered.
 */
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "runtime/task.h"
#include "shell/commands.h"
#include "shell/input_arg.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop {
namespace {

// Made once, then only read.
std::vector<CommandEntry> all_commands() {
    // find_command takes the first match, so if two groups declared the same name, the earlier
    // group's entry would win.
    std::vector<CommandEntry> table;
    for (const auto group :
         {commands::core_commands(), commands::connect_commands(), commands::settings_commands(),
          commands::session_commands(), commands::install_commands(), commands::account_commands(),
          commands::account_device_commands(), commands::account_page_commands()}) {
        table.insert(table.end(), group.begin(), group.end());
    }
    return table;
}

// An exception from a body becomes a refused answer here. For a queued call this also keeps drain
// going, as otherwise the calls behind it would stay stuck.
asio::awaitable<CommandAnswer> run_body(const CommandEntry* entry, std::shared_ptr<AppContext> app,
                                        CommandArgs args) {
    try {
        co_return co_await entry->body(std::move(app), std::move(args));
    } catch (const std::exception& e) {
        co_return reject_text(e.what());
    }
}

// A well-formed session_input of a pointer move: the one kind of input
// whose older instances a newer one makes needless.
bool is_pointer_move(const CommandEntry& entry, const CommandArgs& args) {
    if (entry.name != "session_input") return false;
    auto event = args.required("event", read_input_arg);
    return event && event->has_mouse_move();
}

}  // namespace

std::span<const CommandEntry> command_table() {
    // Calls keep plain pointers to these entries while they wait and run, so the table must not be
    // changed or rebuilt once it is made.
    static const std::vector<CommandEntry> table = all_commands();
    return table;
}

const CommandEntry* find_command(std::string_view name, std::span<const CommandEntry> table) {
    for (const auto& c : table) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Holds the page's callback and lets it be used once. It is shared between the closures that carry
// a call; when the last holder goes without having sent an answer, the destructor refuses the
// call.
class Dispatcher::ReplyOnce {
public:
    explicit ReplyOnce(CommandReply reply) : reply_(std::move(reply)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() {
        if (reply_) reply_(false, "\"abgebrochen\"");
    }
    void send(CommandAnswer answer) {
        // The member is set to null by hand, because a moved-from callable is not promised to be
        // empty. A second send and the destructor then find nothing to call.
        auto reply = std::move(reply_);
        reply_ = nullptr;
        if (reply) reply(answer.resolved, std::move(answer.json));
    }

private:
    CommandReply reply_;
};

void Dispatcher::dispatch(std::string name, std::string args_json, CommandReply reply) {
    const CommandEntry* entry = find_command(name, table_);
    if (!entry) {
        reply(false, reject_text(fmt::format("Command {} not found", name)).json);
        return;
    }
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    // Until the application state is stored, an ordered call also runs as a task of its own.
    if (entry->in_session_order && app_->state()) {
        // The session picks the queue, so it is read here, not in the task. A
        // call whose session cannot be read goes its own way and is refused
        // there.
        auto args = CommandArgs::parse(std::string(entry->name), args_json);
        if (auto session = args.required("session", read_u64)) {
            // Worked out before the next line, which moves args away.
            const bool move = is_pointer_move(*entry, args);
            enqueue(*session, Call{entry, std::move(args), std::move(once), move});
            return;
        }
    }
    spawn_call(entry, std::move(args_json), std::move(once));
}

void Dispatcher::spawn_call(const CommandEntry* entry, std::string args_json,
                            std::shared_ptr<ReplyOnce> reply) {
    rt::spawn(
        app_->executor(),
        [app = app_, entry, args_json = std::move(args_json),
         reply = std::move(reply)]() -> asio::awaitable<void> {
            auto args = CommandArgs::parse(std::string(entry->name), args_json);
            auto answer = co_await run_body(entry, app, std::move(args));
            reply->send(std::move(answer));
        },
        "command");
}

// With a limit of 3 and a queue of a running call, a key and a move, a new move takes the last
// place and the size stays 3. If a key were last, the new call would be appended as the fourth,
// provided the hard limit is above 3.
void Dispatcher::enqueue(std::uint64_t session, Call call) {
    std::unique_lock lock(m_);
    // fresh is true only when the session had no queue, which also means that no drain task runs
    // for it. Just that call starts one, so a session never has two.
    auto [it, fresh] = queues_.try_emplace(session);
    std::deque<Call>& queue = it->second;
    if (queue.size() >= app_->config().session_queue_limit) {
        // The front is being handed to the session; only a move waiting
        // behind it can give up its place.
        if (call.pointer_move && queue.size() > 1 && queue.back().pointer_move) {
            Call replaced = std::exchange(queue.back(), std::move(call));
            // Unlocked before the reply, so that a callback which dispatches another call does not
            // wait for a mutex its own thread holds.
            lock.unlock();
            replaced.reply->send(resolve_null());
            return;
        }
        if (queue.size() >= app_->config().session_queue_hard_limit) {
            lock.unlock();
            call.reply->send(
                reject(core::ui_error("session_busy", "Session nimmt gerade keine Eingaben an")));
            return;
        }
    }
    queue.push_back(std::move(call));
    lock.unlock();
    if (!fresh) return;
    rt::spawn(
        app_->executor(), [self = shared_from_this(), session] { return self->drain(session); }, "session queue");
}

asio::awaitable<void> Dispatcher::drain(std::uint64_t session) {
    for (;;) {
        std::optional<Call> call;
        {
            std::lock_guard lock(m_);
            auto it = queues_.find(session);
            // The empty check and the erase happen under one lock. A call arriving at that moment
            // is either already in the queue and seen here, or finds no queue and starts a new
            // drain.
            if (it->second.empty()) {
                queues_.erase(it);
                co_return;
            }
            // The call keeps its place until it is answered, so the one that
            // waits for room in the session counts against the limit too.
            call.emplace(std::move(it->second.front()));
        }
        // Runs without the mutex, so calls can join the queue meanwhile. The moved-from front
        // still counts in its size.
        auto answer = co_await run_body(call->entry, app_, std::move(call->args));
        call->reply->send(std::move(answer));
        std::lock_guard lock(m_);
        // The entry is still there, as only this task erases it. The lock ends with the loop pass,
        // before the next pass takes it again.
        queues_.find(session)->second.pop_front();
    }
}

}  // namespace kestavon::desktop
