/*
 * Sends command names and raw JSON argument text through the dispatcher and compares the answer
 * with the exact text a page would receive. A call passes the name lookup, the check for stored
 * state and the reading of its arguments before its body runs, and the first four tests take these
 * stages in that order. ShellBed supplies the runtime, the app and a recording shell;
 * manage_without_core() has to come first where a command needs the state. The later tests cover
 * calls dropped with their runtime, session windows, and the close and tray events of DesktopApp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "shell/desktop_app.h"
#include "shell/json_value_readers.h"
#include "shell_bed.h"
#include "support/general/eventually.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using testing::ShellBed;

TEST(Dispatcher, NamesMatchExactlyAndUnknownOnesAreRefusedWithTheNameAsSent) {
    ShellBed bed;
    bed.manage_without_core();
    // Near misses of real names: other case, a space at either end, a letter short, a suffix too
    // many. The last entry needs its explicit length: "core_status" has 11 characters, so 12 keeps
    // the NUL in the string, and a lookup that stopped at the NUL would wrongly find the command.
    for (const std::string& name : std::vector<std::string>{"Core_status", "core_status ", " core_status", "core_statu", "core_status_x",
                                   "CORE_STATUS", "", "account_statu", "Open_url", "call_ice_server",
                                   std::string("core_status\0", 12)}) {
        SCOPED_TRACE(name);
        const auto a = bed.dispatch(name, "{}");
        EXPECT_FALSE(a.resolved);
        // The expected text goes through the JSON writer too, because the name comes back inside a
        // JSON string and the NUL has to appear there in escaped form.
        EXPECT_EQ(a.json, nlohmann::json("Command " + name + " not found").dump());
    }

    // The table holds the 36 commands, each once, and each is found by its name.
    const std::set<std::string_view> all = {
        "core_status", "core_register", "settings_get", "settings_save", "access_password_set",
        "access_respond", "session_connect", "session_open_window", "session_info", "session_input",
        "session_command", "session_frames", "session_disconnect", "sessions_list", "devices_lan",
        "install_status", "install_local", "autostart_set", "call_ice_servers", "account_status",
        "account_register", "account_verify", "account_resend", "account_login", "account_logout",
        "account_mfa_setup", "account_mfa_enable", "account_mfa_disable", "account_devices",
        "account_claim_this_device", "account_device_update", "account_device_remove",
        "account_donations", "account_donation_checkout", "account_donation_portal", "open_url"};
    // A name typed twice above would vanish in the set, so the size is checked before the set
    // serves as the reference.
    ASSERT_EQ(all.size(), 36u);
    // A multiset keeps duplicates: a command declared twice in the table makes it differ from the
    // 36 names, where a plain set would hide it.
    std::multiset<std::string_view> table;
    for (const auto& entry : command_table()) table.insert(entry.name);
    EXPECT_EQ(table, std::multiset<std::string_view>(all.begin(), all.end()));
    for (const std::string_view name : all) {
        const auto* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->name, name);
    }
}

// manage_without_core() is left out on purpose, so the app has no state when the calls arrive.
TEST(Dispatcher, CommandsNeedingTheStateAreRefusedBeforeTheSetupHookStoredIt) {
    ShellBed bed;
    for (const char* name : {"core_status", "sessions_list", "session_input", "session_command", "settings_get"}) {
        SCOPED_TRACE(name);
        // These arguments lack the `event` of session_input and the `command` of session_command.
        // The answer still speaks of the state, which shows that the state is checked before the
        // arguments are read.
        const auto a = bed.dispatch(name, R"({"session":1})");
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(a.json, nlohmann::json(state_not_managed(name)).dump());
        EXPECT_NE(a.json.find("`state`"), std::string::npos);
        EXPECT_NE(a.json.find(name), std::string::npos);
    }
    const auto status = bed.dispatch("install_status", "{}");
    EXPECT_TRUE(status.resolved) << "needs no state";
    const auto parsed = nlohmann::json::parse(status.json);
    // The install directory lies under the bed's own home directory, so the expected path is built
    // from there and not from the user's home.
    EXPECT_EQ(parsed["install_dir"], (bed.dir.path() / "home" / ".local" / "lib" / "kestavon").string());
    EXPECT_EQ(parsed["supported"], true);
}

TEST(Dispatcher, ArgumentRejectionsNameTheKeyAndTheCommandAndTheBodyDoesNotRun) {
    ShellBed bed;
    bed.manage_without_core();
    struct Case {
        const char* name;
        const char* args;
        const char* rejection;
    };
    // Each row breaks one argument and gives the whole rejection, so a changed word fails the
    // test. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds; the JSON
    // parser turns it into a floating-point number, hence "the number 1.8446744073709552e+19"
    // where -1 is called an integer. A null rejection marks the row whose text ends in the
    // parser's own message.
    const std::vector<Case> cases = {
        {"session_info", "{}",
         "invalid args `session` for command `session_info`: command session_info missing required key session"},
        {"session_disconnect", R"({"session":-1})",
         "invalid args `session` for command `session_disconnect`: expected an unsigned 64-bit integer, found the "
         "integer -1"},
        {"session_disconnect", R"({"session":1.5})",
         "invalid args `session` for command `session_disconnect`: expected an unsigned 64-bit integer, found the "
         "number 1.5"},
        {"session_disconnect", R"({"session":18446744073709551616})",
         "invalid args `session` for command `session_disconnect`: expected an unsigned 64-bit integer, found the "
         "number 1.8446744073709552e+19"},
        {"session_disconnect", R"({"session":"5"})",
         "invalid args `session` for command `session_disconnect`: expected an unsigned 64-bit integer, found a "
         "string"},
        {"session_input", R"({"session":1,"event":{"type":"Key","hid":4,"pressed":true}})",
         "invalid args `event` for command `session_input`: unknown variant `Key`, expected one of `mouse_move`, "
         "`mouse_button`, `wheel`, `key`"},
        {"session_command", R"({"session":1,"command":{"type":"set_quality","paused":false,"max_kbps":0}})",
         "invalid args `command` for command `session_command`: missing field `max_fps`"},
        {"autostart_set", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `autostart_set`: expected true or false, found a string"},
        {"install_local", "{}",
         "invalid args `autostart` for command `install_local`: command install_local missing required key autostart"},
        {"session_open_window", R"({"session":5})",
         "invalid args `title` for command `session_open_window`: command session_open_window missing required key "
         "title"},
        {"access_password_set", R"({"password":12345678})",
         "invalid args `password` for command `access_password_set`: expected a string, found the integer 12345678"},
        {"settings_save", R"({"settings":{"start_minimized":null}})",
         "invalid args `settings` for command `settings_save`: `start_minimized`: expected true or false, found null"},
        {"session_frames", R"({"session":1,"channel":"not-open"})",
         "invalid args `channel` for command `session_frames`: no open frame channel of this window is named "
         "\"not-open\""},
        {"session_info", "not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const auto a = bed.dispatch(c.name, c.args);
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.resolved);
        if (c.rejection) {
            EXPECT_EQ(a.json, nlohmann::json(c.rejection).dump());
        } else {
            // Arguments that are not JSON at all are reported under the key the command asked for;
            // what follows the colon is left open.
            EXPECT_TRUE(a.json.starts_with("\"invalid args `session` for command `session_info`: ")) << a;
        }
    }
    // A session_open_window body that ran would have left a window operation here, as the session
    // window test below shows.
    EXPECT_TRUE(bed.shell->window_ops().empty()) << "no body ran";
}

// Bodies with the failures no command of the table has.
asio::awaitable<CommandAnswer> throwing_body(std::shared_ptr<AppContext>, CommandArgs) {
    // The unreachable co_return makes this function a coroutine. Without it the exception would
    // leave the plain call, before there was anything to await, and the test would no longer cover
    // a body failing while it runs.
    throw std::runtime_error("Körper gescheitert");
    co_return resolve_null();
}

// The byte 0xFF occurs nowhere in valid UTF-8. The JSON value accepts it, and the failure comes
// when the value is written out as text.
asio::awaitable<CommandAnswer> unencodable_body(std::shared_ptr<AppContext>, CommandArgs) {
    co_return resolve_json(nlohmann::ordered_json("Gerät \xFF"));
}

// Answers with the session number it was given, so a resolved "3" shows that the argument reached
// the body.
asio::awaitable<CommandAnswer> session_body(std::shared_ptr<AppContext>, CommandArgs args) {
    auto session = args.required("session", read_u64);
    if (!session) co_return reject_text(session.error());
    co_return resolve_json(*session);
}

// The entries ending in true are run in the queue of the session named in their arguments; the
// first two have no such order. The table has static storage and so outlives the dispatchers built
// on it.
constexpr CommandEntry kOddCommands[] = {
    {"throws", throwing_body},
    {"unencodable", unencodable_body},
    {"throws_in_order", throwing_body, true},
    {"in_order", session_body, true},
};

TEST(Dispatcher, AResultThatCannotBeEncodedAndABodyThatThrowsAreRejectedWithTheirTexts) {
    ShellBed bed;
    bed.manage_without_core();
    // A second dispatcher over the bed's app, with the odd table in place of the real one.
    const auto dispatcher = std::make_shared<Dispatcher>(bed.app, kOddCommands);
    const auto call = [&](const std::string& name, const std::string& args) {
        return testing::answer_of(
            [&](CommandReply reply) { dispatcher->dispatch(name, args, std::move(reply)); }, 10s);
    };

    const auto unencodable = call("unencodable", "{}");
    ASSERT_TRUE(unencodable.answered);
    EXPECT_FALSE(unencodable.resolved);
    // The prefix is the JSON library's own exception text. Its opening quote shows that the
    // rejection is a JSON string and not bare text.
    EXPECT_TRUE(unencodable.json.starts_with("\"[json.exception.type_error.316] invalid UTF-8 byte"))
        << unencodable;
    // The message about the bad byte has to be encodable itself, or the page could not parse the
    // rejection.
    EXPECT_TRUE(nlohmann::json::parse(unencodable.json).is_string());

    const auto thrown = call("throws", "{}");
    ASSERT_TRUE(thrown.answered);
    EXPECT_FALSE(thrown.resolved);
    // The text of the exception becomes the rejection as it is, with the umlaut unescaped.
    EXPECT_EQ(thrown.json, R"("Körper gescheitert")");

    // In a session's queue the calls after a thrown one still run, in order.
    std::mutex m;
    // The replies come from the runtime's threads while this thread polls the size, so each access
    // takes the mutex.
    std::vector<std::string> answers;
    const auto record = [&](bool resolved, std::string json) {
        std::lock_guard lock(m);
        answers.push_back((resolved ? "resolved " : "rejected ") + json);
    };
    // The three calls are sent without waiting for answers, all for session 3, so they share one
    // queue. The throwing one sits in the middle: if it stalled the queue, the third answer would
    // be missing and the wait below would run out.
    dispatcher->dispatch("in_order", R"({"session":3})", record);
    dispatcher->dispatch("throws_in_order", R"({"session":3})", record);
    dispatcher->dispatch("in_order", R"({"session":3})", record);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            std::lock_guard lock(m);
            return answers.size() == 3;
        },
        10s));
    std::lock_guard lock(m);
    EXPECT_EQ(answers,
              (std::vector<std::string>{"resolved 3", R"(rejected "Körper gescheitert")", "resolved 3"}));
}

// The runtime stops before the calls' tasks run: each call is still answered,
// once, when its task is dropped.
TEST(Dispatcher, ACallWhoseTaskNeverRanIsAnsweredOnceAsAborted) {
    std::mutex m;
    std::vector<std::string> answers;
    // The label is copied into the inner callback, since the parameter is gone once record
    // returns, while the callback may run much later.
    const auto record = [&](std::string call) {
        return [&, call](bool resolved, std::string json) {
            std::lock_guard lock(m);
            answers.push_back(call + (resolved ? " resolved " : " rejected ") + json);
        };
    };
    // Held by pointer so that the test decides when the bed, and with it the waiting tasks, is
    // destroyed. The mutex and the answers are declared earlier and therefore outlive it.
    auto bed = std::make_unique<ShellBed>();
    bed->manage_without_core();
    // Stopped and joined before the calls are made: no thread is left that could pick up their
    // tasks.
    bed->runtime.stop();
    bed->runtime.join();
    bed->dispatcher->dispatch("sessions_list", "{}", record("free"));
    // This command waits in a session's queue while sessions_list does not, so both ways of
    // starting a call are covered.
    bed->dispatcher->dispatch(
        "session_input", R"({"session":4,"event":{"type":"key","hid":4,"pressed":true}})", record("queued"));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(answers.empty()) << "not before the tasks are dropped";
    }
    // Destroying the bed drops the tasks, and their replies arrive during this line. No other
    // thread is running afterwards, so the answers are read without the lock.
    bed.reset();
    // Sorted because the order in which tasks are dropped is not part of the rule. Comparing the
    // whole list also catches a call answered twice.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{R"(free rejected "abgebrochen")",
                                                 R"(queued rejected "abgebrochen")"}));
}

// Opens windows without manage_without_core(), so session_open_window works before the state is
// stored.
TEST(Dispatcher, SessionWindowsOpenOnceAndFailuresBecomeTheWindowError) {
    ShellBed bed;
    auto a = bed.dispatch("session_open_window", R"({"session":5,"title":"123 456 789"})");
    ASSERT_TRUE(a.resolved) << a;
    EXPECT_EQ(a.json, "null");
    const auto spec = bed.shell->window("session-5");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->page, "index.html?session=5");
    EXPECT_EQ(spec->title, "123 456 789 – KESTAVON");
    EXPECT_EQ(spec->width, 1280);
    EXPECT_EQ(spec->height, 800);
    EXPECT_EQ(spec->min_width, 640);
    EXPECT_EQ(spec->min_height, 400);

    // A second call for session 5 focuses the open window and ignores the new title. The
    // operations are then two: the build and the focus.
    a = bed.dispatch("session_open_window", R"({"session":5,"title":"anders"})");
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(bed.shell->window("session-5")->title, "123 456 789 – KESTAVON");
    const auto ops = bed.shell->window_ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].op, "focus");

    // An empty title is accepted and leaves just the suffix with its leading space.
    EXPECT_TRUE(bed.dispatch("session_open_window", R"({"session":6,"title":""})").resolved);
    EXPECT_EQ(bed.shell->window("session-6")->title, " – KESTAVON");

    bed.shell->fail_next_build("kein Bildschirm");
    a = bed.dispatch("session_open_window", R"({"session":8,"title":"x"})");
    EXPECT_FALSE(a.resolved);
    // Failures of the window are an object with code and message, unlike the plain strings that
    // refuse names and arguments.
    EXPECT_EQ(a.json, R"({"code":"window","message":"kein Bildschirm"})");
}

TEST(WindowEvents, MainIsHiddenAndOnlyWellFormedSessionLabelsNameASession) {
    EXPECT_EQ(session_of_window("session-12"), std::optional<std::uint64_t>(12));
    EXPECT_EQ(session_of_window("session-007"), std::optional<std::uint64_t>(7));
    // The largest number that fits. The next one, in the list below, gives no session instead of
    // wrapping round to 0.
    EXPECT_EQ(session_of_window("session-18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
    for (const char* label : {"session-", "session-abc", "session-12a", "session--1", "session-+1", "session- 1",
                              "session-18446744073709551616", "Session-1", "main", ""}) {
        EXPECT_EQ(session_of_window(label), std::nullopt) << label;
    }

    ShellBed bed;
    DesktopApp app(bed.runtime, bed.config);
    // True means that the close is held back and the window hidden. The label is compared exactly,
    // so "Main" closes like any other window.
    EXPECT_TRUE(app.on_close_requested("main"));
    EXPECT_FALSE(app.on_close_requested("Main"));
    EXPECT_FALSE(app.on_close_requested("session-3")) << "the window closes as usual";
    app.on_tray_open();
    app.on_tray_quit();
    const auto ops = bed.shell->window_ops();
    // One hide, then show, unminimize and focus from the tray. The two closes answered with false
    // left no operation, and quitting shows up as an exit with code 0.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].op + " " + ops[0].label, "hide main");
    EXPECT_EQ(ops[1].op + ops[2].op + ops[3].op, "showunminimizefocus");
    EXPECT_EQ(bed.shell->exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace kestavon::desktop
