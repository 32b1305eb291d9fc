#pragma once
// A window system for tests of the desktop shell: it records every emit and
// window operation in order, keeps the windows it was asked to build, hands
// out frame channels that record their packets, and records exit requests.
// Safe to call from any thread; the test thread waits on it with a limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview_shell.h"

namespace kestavon::testsupport {

struct RecordedEmit {
    std::string event;
    std::string payload;
    // As emit_weighted was told; a plain emit is Kept without a key.
    desktop::EventWeight weight = desktop::EventWeight::Kept;
    std::string key;
};

// One window operation: "build", "show", "hide", "unminimize", "focus",
// "destroy", in call order.
struct RecordedWindowOp {
    std::string op;
    std::string label;
};

// A frame channel that records what is sent on it.
class RecordingFrameChannel final : public desktop::FrameChannel {
public:
    asio::awaitable<bool> send(std::vector<std::uint8_t> packet) override;

    std::vector<std::vector<std::uint8_t>> packets() const;
    // Every send so far, failed ones included.
    std::size_t send_attempts() const;
    // Every later send fails (the page went away).
    void fail_sends();
    // Waits until `count` packets arrived; false when `limit` passed first.
    bool wait_for_packets(std::size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::vector<std::uint8_t>> packets_;
    std::size_t attempts_ = 0;
    bool failing_ = false;
};

class RecordingShell final : public desktop::WebviewShell {
public:
    // The main window exists from the start, as the window system builds it
    // before the setup hook runs.
    RecordingShell();

    void emit(std::string event, std::string json_payload) override;
    void emit_weighted(std::string event, std::string json_payload, desktop::EventWeight weight,
                       std::string key) override;
    asio::awaitable<rt::Result<void, std::string>> build_window(desktop::WindowSpec spec) override;
    asio::awaitable<bool> window_exists(std::string label) override;
    void show(std::string label) override;
    void hide(std::string label) override;
    void unminimize(std::string label) override;
    void set_focus(std::string label) override;
    void destroy(std::string label) override;
    void exit(int code) override;
    std::shared_ptr<desktop::FrameChannel> frame_channel(std::string_view channel_arg_json) override;
    asio::awaitable<rt::Result<void, std::string>> open_url(std::string url) override;

    // --- steering ---
    // A channel the page would have opened; a command names it by the JSON
    // string `"<token>"`.
    std::shared_ptr<RecordingFrameChannel> add_frame_channel(const std::string& token);
    // The next build_window fails with this text.
    void fail_next_build(std::string text);
    // Every later open_url is refused with this text (and not recorded).
    void fail_open_url(std::string text);
    void remove_window(const std::string& label);

    // --- what happened ---
    std::vector<RecordedEmit> emits() const;
    std::vector<RecordedEmit> emits_named(const std::string& event) const;
    std::vector<RecordedWindowOp> window_ops() const;
    std::optional<desktop::WindowSpec> window(const std::string& label) const;
    bool has_window(const std::string& label) const;
    std::vector<int> exits() const;
    std::vector<std::string> opened_urls() const;

    // Waits until `pred` holds for the emits so far; false after `limit`.
    bool wait_for_emits(const std::function<bool(const std::vector<RecordedEmit>&)>& pred,
                        std::chrono::milliseconds limit) const;
    // Waits until an emit with this name arrived; its payload, or none.
    std::optional<std::string> wait_for_emit(const std::string& event, std::chrono::milliseconds limit) const;
    bool wait_for_exit(std::chrono::milliseconds limit) const;
    // Waits until at least `count` window operations were requested.
    bool wait_for_window_ops(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void record_op(std::string op, std::string label);

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEmit> emits_;
    std::vector<RecordedWindowOp> ops_;
    std::map<std::string, desktop::WindowSpec> windows_;
    std::map<std::string, std::shared_ptr<RecordingFrameChannel>> channels_;
    std::optional<std::string> fail_build_;
    std::vector<int> exits_;
    std::vector<std::string> urls_;
    std::optional<std::string> fail_open_;
};

}  // namespace kestavon::testsupport
