/*
 * Plays the shell's handlers for the tests. Window and tray events are handled directly through
 * the shell, while each command becomes a coroutine on the runtime's executor that answers through
 * the reply it was given. Close requests, parsed session ids and frame send results gather in
 * vectors that both sides reach, so mu_ guards them, and the getters return copies. The object
 * must outlive its running commands, because the coroutines keep a plain pointer to it.
 */
#include "shell/qt/tests/test_events.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <charconv>

namespace kestavon::desktop::qt::testkit {
namespace {

using nlohmann::json;

std::string no_session() {
    return json{{"code", "no_session"}, {"message", "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)"}}
        .dump();
}

}  // namespace

TestEvents::TestEvents(WebviewShell& shell, asio::any_io_executor runtime, Options options)
    : shell_(shell), runtime_(std::move(runtime)), options_(std::move(options)) {}

// A set failure text is returned before the window is touched, so a failing start never hides it.
// A minimized start hides the main window rather than minimizing it.
rt::Result<void, std::string> TestEvents::on_ready() {
    if (!options_.fail_setup.empty()) return rt::err(options_.fail_setup);
    if (options_.start_minimized) shell_.hide("main");
    return rt::ok<std::string>();
}

// Every request is recorded, whatever the label. Only "main" is hidden and answered with true;
// session and other windows get false.
bool TestEvents::on_close_requested(std::string_view label) {
    std::lock_guard lock(mu_);
    closes_.emplace_back(label);
    if (label == "main") {
        shell_.hide("main");
        return true;
    }
    if (label.starts_with("session-")) {
        std::uint64_t id = 0;
        auto digits = label.substr(8);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // The whole rest of the label must be a number that fits 64 bits: "session-7" records 7,
        // while "session-", "session-7x" or an overflowing number records no disconnect.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) disconnects_.push_back(id);
    }
    return false;
}

// The window may be hidden, minimized or both, so it is shown and restored before it takes the
// focus.
void TestEvents::on_tray_open() {
    shell_.show("main");
    shell_.unminimize("main");
    shell_.set_focus("main");
}

void TestEvents::on_tray_quit() {
    // Counted before the exit, and atomic because tray_quits() reads it without mu_.
    ++quits_;
    if (options_.exit_on_quit) shell_.exit(0);
}

void TestEvents::on_command(std::string name, std::string args_json, CommandReply reply) {
    // The lambda owns the strings and the reply, since the coroutine runs after on_command has
    // returned. It is mutable so that "drop" can move the reply out.
    auto body = [this, name = std::move(name), args_json = std::move(args_json),
                 reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        // With exceptions off, bad JSON comes back as a discarded value. Valid JSON that is not an
        // object, such as [1], is rejected too, as the branches below look up keys.
        json args = json::parse(args_json, nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            reply(false, json("invalid args for command " + name).dump());
            co_return;
        }
        if (name == "echo") {
            reply(true, args.dump());
        } else if (name == "fail") {
            reply(false, R"({"code":"window","message":"Fenster kaputt"})");
        } else if (name == "drop") {
            // The reply moves into a local that dies at the end of this branch without having been
            // called.
            CommandReply dropped = std::move(reply);
        } else if (name == "twice") {
            reply(true, "1");
            reply(true, "2");
        } else if (name == "emit") {
            int count = args.value("count", 1);
            for (int i = 0; i < count; ++i) {
                shell_.emit("session://7", json{{"i", i}}.dump());
                shell_.emit("core://event", json{{"i", i}}.dump());
            }
            reply(true, "null");
        } else if (name == "emit_text") {
            shell_.emit("core://event", json{{"text", args.value("text", "")}}.dump());
            reply(true, "null");
        } else if (name == "session_open_window") {
            std::uint64_t id = args.value("session", std::uint64_t{0});
            std::string label = "session-" + std::to_string(id);
            // A window already open for the session is focused instead of built again, so asking
            // twice for session 7 leaves one "session-7".
            if (co_await shell_.window_exists(label)) {
                shell_.set_focus(label);
                reply(true, "null");
                co_return;
            }
            WindowSpec spec{label, "index.html?session=" + std::to_string(id),
                            args.value("title", "") + " \u2013 KESTAVON", 1280, 800, 640, 400};
            auto built = co_await shell_.build_window(std::move(spec));
            if (built) reply(true, "null");
            else reply(false, json{{"code", "window"}, {"message", built.error()}}.dump());
        } else if (name == "session_frames") {
            // dump() hands over the channel argument as JSON text, so a string keeps its quotes. A
            // missing argument becomes empty text.
            auto channel = shell_.frame_channel(args.contains("channel") ? args["channel"].dump() : "");
            if (!channel) {
                reply(false, no_session());
                co_return;
            }
            // Answered before the first packet goes out, so the command's result does not depend
            // on the sends; their outcomes are read through frame_sends().
            reply(true, "null");
            std::vector<std::size_t> sizes = args.value("sizes", std::vector<std::size_t>{});
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                std::vector<std::uint8_t> packet(sizes[i]);
                for (std::size_t j = 0; j < packet.size(); ++j) packet[j] = packet_byte(i, j);
                bool ok = co_await channel->send(std::move(packet));
                {
                    // Locked only after the await, in a scope of its own, so the mutex is never
                    // held while the coroutine is suspended. A failed send is recorded too, as the
                    // last entry, before the loop stops.
                    std::lock_guard lock(mu_);
                    sends_.push_back(ok);
                }
                if (!ok) break;
            }
        } else {
            reply(false, json("Command " + name + " not found").dump());
        }
    };
    // co_spawn keeps the lambda, and with it the captures, alive until the coroutine ends.
    asio::co_spawn(runtime_, std::move(body), asio::detached);
}

std::vector<std::string> TestEvents::close_requests() const {
    std::lock_guard lock(mu_);
    return closes_;
}

std::vector<std::uint64_t> TestEvents::disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
}

std::vector<bool> TestEvents::frame_sends() const {
    std::lock_guard lock(mu_);
    return sends_;
}

}  // namespace kestavon::desktop::qt::testkit
