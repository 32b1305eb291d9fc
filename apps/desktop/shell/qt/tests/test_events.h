#pragma once
// A small stand-in for the shell's handlers: answers a few commands on the
// runtime's threads through the real shell interface, and records window
// events, so the Qt shell is tested on its own.
//
// Commands: echo (resolves with its arguments), fail (rejects with an error
// record), session_open_window, session_frames {session, channel, sizes[]},
// emit {count} ("session://7" then "core://event", count times), emit_text
// {text}, drop (never answers), twice (answers twice); others reject with
// "Command <name> not found".

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shell/webview_shell.h"

namespace kestavon::desktop::qt::testkit {

// Byte j of test packet i.
inline std::uint8_t packet_byte(std::size_t i, std::size_t j) { return static_cast<std::uint8_t>(i * 131 + j * 7); }

class TestEvents : public ShellEvents {
public:
    struct Options {
        std::string fail_setup;  // non-empty: on_ready fails with it
        bool start_minimized = false;
        bool exit_on_quit = true;  // false: "Beenden" is only counted
    };
    TestEvents(WebviewShell& shell, asio::any_io_executor runtime, Options options);

    rt::Result<void, std::string> on_ready() override;
    bool on_close_requested(std::string_view label) override;
    void on_tray_open() override;
    void on_tray_quit() override;
    void on_command(std::string name, std::string args_json, CommandReply reply) override;

    std::vector<std::string> close_requests() const;
    std::vector<std::uint64_t> disconnects() const;
    // Outcome of every frame send so far, in order.
    std::vector<bool> frame_sends() const;
    int tray_quits() const { return quits_.load(); }

private:
    WebviewShell& shell_;
    asio::any_io_executor runtime_;
    Options options_;
    mutable std::mutex mu_;
    std::vector<std::string> closes_;
    std::vector<std::uint64_t> disconnects_;
    std::vector<bool> sends_;
    std::atomic<int> quits_{0};
};

}  // namespace kestavon::desktop::qt::testkit
