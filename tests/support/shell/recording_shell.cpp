/*
 * Stands in for the window system by writing calls into plain containers that a test reads back.
 * Emits, window operations and exit codes are stored under the object's mutex, and its condition
 * variable is woken once the lock is released. The steering calls change what later calls answer,
 * so they must come before the call they are meant to affect. The getters return copies, and the
 * waits look at everything recorded so far, not just at what is new.
 */
#include "support/shell/recording_shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kestavon::testsupport {

// Counts the attempt before looking at failing_, so after two good sends and one failed one there
// are 3 attempts and 2 packets. A failed send drops its packet and wakes nobody.
asio::awaitable<bool> RecordingFrameChannel::send(std::vector<std::uint8_t> packet) {
    {
        std::lock_guard lock(m_);
        ++attempts_;
        if (failing_) co_return false;
        packets_.push_back(std::move(packet));
    }
    cv_.notify_all();
    co_return true;
}

std::vector<std::vector<std::uint8_t>> RecordingFrameChannel::packets() const {
    std::lock_guard lock(m_);
    return packets_;
}

std::size_t RecordingFrameChannel::send_attempts() const {
    std::lock_guard lock(m_);
    return attempts_;
}

void RecordingFrameChannel::fail_sends() {
    std::lock_guard lock(m_);
    failing_ = true;
}

bool RecordingFrameChannel::wait_for_packets(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= count; });
}

// Puts the window straight into the map, not through build_window, so window_ops() starts empty
// while a build labelled `main` is already refused as a duplicate.
RecordingShell::RecordingShell() {
    desktop::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "KESTAVON";
    windows_.emplace("main", std::move(main));
}

void RecordingShell::emit(std::string event, std::string json_payload) {
    {
        std::lock_guard lock(m_);
        emits_.push_back({std::move(event), std::move(json_payload), desktop::EventWeight::Kept, {}});
    }
    cv_.notify_all();
}

void RecordingShell::emit_weighted(std::string event, std::string json_payload, desktop::EventWeight weight,
                                   std::string key) {
    {
        std::lock_guard lock(m_);
        emits_.push_back({std::move(event), std::move(json_payload), weight, std::move(key)});
    }
    cv_.notify_all();
}

asio::awaitable<rt::Result<void, std::string>> RecordingShell::build_window(desktop::WindowSpec spec) {
    rt::Result<void, std::string> result;
    {
        std::lock_guard lock(m_);
        // Recorded before the outcome is known: a build that fails still appears in window_ops()
        // and counts for wait_for_window_ops().
        ops_.push_back({"build", spec.label});
        if (fail_build_) {
            result = rt::err(std::move(*fail_build_));
            // Moving the text out leaves the optional engaged, so without the reset later builds
            // would fail too.
            fail_build_.reset();
        } else if (windows_.contains(spec.label)) {
            result = rt::err("a window labelled `" + spec.label + "` already exists");
        } else {
            windows_.emplace(spec.label, spec);
        }
    }
    cv_.notify_all();
    co_return result;
}

asio::awaitable<bool> RecordingShell::window_exists(std::string label) {
    std::lock_guard lock(m_);
    co_return windows_.contains(label);
}

void RecordingShell::record_op(std::string op, std::string label) {
    {
        std::lock_guard lock(m_);
        ops_.push_back({std::move(op), std::move(label)});
    }
    cv_.notify_all();
}

void RecordingShell::show(std::string label) { record_op("show", std::move(label)); }
void RecordingShell::hide(std::string label) { record_op("hide", std::move(label)); }
void RecordingShell::unminimize(std::string label) { record_op("unminimize", std::move(label)); }
void RecordingShell::set_focus(std::string label) { record_op("focus", std::move(label)); }

void RecordingShell::destroy(std::string label) {
    {
        std::lock_guard lock(m_);
        // Erase first, since the next line moves the label away. An unknown label erases nothing
        // but is still recorded.
        windows_.erase(label);
        ops_.push_back({"destroy", std::move(label)});
    }
    cv_.notify_all();
}

// Notes the code and returns, so the caller carries on after it and a second exit is recorded as
// well.
void RecordingShell::exit(int code) {
    {
        std::lock_guard lock(m_);
        exits_.push_back(code);
    }
    cv_.notify_all();
}

std::shared_ptr<desktop::FrameChannel> RecordingShell::frame_channel(std::string_view channel_arg_json) {
    // With exceptions off, malformed JSON yields a discarded value, which is no string and so ends
    // in null. The token must arrive quoted: `"t1"` looks up t1, while a bare t1 or the number 7
    // gives null.
    const auto value = nlohmann::json::parse(channel_arg_json, nullptr, /*allow_exceptions=*/false);
    if (!value.is_string()) return nullptr;
    std::lock_guard lock(m_);
    const auto it = channels_.find(value.get<std::string>());
    if (it == channels_.end()) return nullptr;
    return it->second;
}

asio::awaitable<rt::Result<void, std::string>> RecordingShell::open_url(std::string url) {
    std::lock_guard lock(m_);
    // Copied, not moved, so the refusal stays for later calls, unlike the single-use build
    // failure.
    if (fail_open_) co_return rt::err(*fail_open_);
    urls_.push_back(std::move(url));
    co_return rt::ok<std::string>();
}

std::shared_ptr<RecordingFrameChannel> RecordingShell::add_frame_channel(const std::string& token) {
    auto channel = std::make_shared<RecordingFrameChannel>();
    std::lock_guard lock(m_);
    channels_[token] = channel;
    return channel;
}

void RecordingShell::fail_open_url(std::string text) {
    std::lock_guard lock(m_);
    fail_open_ = std::move(text);
}

void RecordingShell::fail_next_build(std::string text) {
    std::lock_guard lock(m_);
    fail_build_ = std::move(text);
}

// Leaves no entry in window_ops() and wakes no waiter, unlike destroy().
void RecordingShell::remove_window(const std::string& label) {
    std::lock_guard lock(m_);
    windows_.erase(label);
}

std::vector<RecordedEmit> RecordingShell::emits() const {
    std::lock_guard lock(m_);
    return emits_;
}

std::vector<RecordedEmit> RecordingShell::emits_named(const std::string& event) const {
    std::lock_guard lock(m_);
    std::vector<RecordedEmit> out;
    std::copy_if(emits_.begin(), emits_.end(), std::back_inserter(out),
                 [&](const RecordedEmit& e) { return e.event == event; });
    return out;
}

std::vector<RecordedWindowOp> RecordingShell::window_ops() const {
    std::lock_guard lock(m_);
    return ops_;
}

std::optional<desktop::WindowSpec> RecordingShell::window(const std::string& label) const {
    std::lock_guard lock(m_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

bool RecordingShell::has_window(const std::string& label) const {
    std::lock_guard lock(m_);
    return windows_.contains(label);
}

std::vector<int> RecordingShell::exits() const {
    std::lock_guard lock(m_);
    return exits_;
}

std::vector<std::string> RecordingShell::opened_urls() const {
    std::lock_guard lock(m_);
    return urls_;
}

// The predicate runs with m_ held, so it must not call this object's own methods: emits() would
// lock the same mutex again. It is given the whole list and may run several times.
bool RecordingShell::wait_for_emits(const std::function<bool(const std::vector<RecordedEmit>&)>& pred,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(emits_); });
}

std::optional<std::string> RecordingShell::wait_for_emit(const std::string& event,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    std::optional<std::string> payload;
    // Scans from the oldest emit at each check, so the first one with this name wins, even if it
    // came before the call; waiting twice gives the same payload.
    cv_.wait_for(lock, limit, [&] {
        for (const auto& e : emits_) {
            if (e.event == event) {
                payload = e.payload;
                return true;
            }
        }
        return false;
    });
    return payload;
}

bool RecordingShell::wait_for_exit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return !exits_.empty(); });
}

// The count runs from construction, so a second wait has to ask for the earlier operations plus
// the new ones.
bool RecordingShell::wait_for_window_ops(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return ops_.size() >= count; });
}

}  // namespace kestavon::testsupport
