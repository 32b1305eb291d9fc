#pragma once
// The window system of the program in Qt: the WebviewShell that the shell's
// code drives from the runtime's threads, carried out on Qt's main thread in
// call order, and the windows, tray, asset scheme and frame channels behind it.
//
// Windows that are "hidden" are minimised instead while the desktop offers no
// tray: without a tray icon a hidden window could never be brought back.

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/context/asset_set.h"
#include "shell/qt/frame_channels.h"
#include "shell/qt/main_thread.h"
#include "shell/qt/open_access_requests.h"
#include "shell/qt/page_reloads.h"
#include "shell/qt/timings.h"
#include "shell/qt/window_host.h"
#include "shell/webview_shell.h"

class QWebEngineProfile;

namespace kestavon::desktop::qt {

class AssetScheme;
class ShellWindow;
class Tray;

struct QtShellOptions {
    const context::AssetSet* assets = nullptr;
    // Where the web profile keeps localStorage; none: nothing is kept.
    std::optional<std::filesystem::path> data_dir;
    Timings timings;
    FrameChannelLimits frame_limits;
    MainQueueLimits main_queue;
    // The settings a fresh installation starts with, as the settings query
    // writes them: the settings page shows them as its placeholders.
    std::string default_settings_json = "null";
};

// The configured main window.
WindowSpec main_window_spec();

class QtShell final : public QObject, public WebviewShell, private WindowHost {
public:
    // Main thread, with the QApplication running.
    explicit QtShell(QtShellOptions options);
    ~QtShell() override;

    // Main thread. The frame channel server, the main window (shown,
    // centred) and the tray; `events` must outlive the shell. Error: the
    // window system's text.
    rt::Result<void, std::string> start(ShellEvents& events);

    // WebviewShell, from any thread.
    void emit(std::string event, std::string json_payload) override;
    // What waits for the main thread is bounded (main_queue.h): statistics
    // go first, then call signals; nothing else is dropped.
    void emit_weighted(std::string event, std::string json_payload, EventWeight weight,
                       std::string key) override;
    asio::awaitable<rt::Result<void, std::string>> build_window(WindowSpec spec) override;
    asio::awaitable<bool> window_exists(std::string label) override;
    void show(std::string label) override;
    void hide(std::string label) override;
    void unminimize(std::string label) override;
    void set_focus(std::string label) override;
    void destroy(std::string label) override;
    void exit(int code) override;
    std::shared_ptr<FrameChannel> frame_channel(std::string_view channel_arg_json) override;
    asio::awaitable<rt::Result<void, std::string>> open_url(std::string url) override;

    // Main thread.
    ShellWindow* window(const std::string& label) const;
    rt::Result<void, std::string> create_window(const WindowSpec& spec);
    Tray* tray() const { return tray_; }
    FrameChannels& frame_channels() { return *frames_; }
    QWebEngineProfile* profile() const { return profile_; }
    const MainThread& main_thread() const override { return main_; }
    // Every window deleted, then the profile, then the event loop runs until
    // the web storage is written out (at most timings.web_storage_close).
    // Idempotent; the destructor does it too.
    void shutdown();

private:
    bool close_requested(const std::string& label) override;
    void window_closed(const std::string& label) override;
    void command(std::string name, std::string args_json, CommandReply reply) override;
    FrameChannels::Issued issue_frame_channel(const std::string& label) override;
    void render_process_ended(const std::string& label, int status, int exit_code) override;
    void end_session_of_dead_window(ShellWindow& w);
    QString open_access_requests() const override { return open_requests_.json_array(); }
    QString default_settings() const override { return QString::fromStdString(options_.default_settings_json); }

    template <class F>
    void with_window(std::string label, F f);
    void hide_now(ShellWindow& w);
    void wait_for_web_storage(const std::filesystem::path& data_dir);

    QtShellOptions options_;
    MainThread main_;
    AssetScheme* scheme_;
    QWebEngineProfile* profile_;
    FrameChannels* frames_;
    Tray* tray_ = nullptr;
    ShellEvents* events_ = nullptr;
    std::map<std::string, QPointer<ShellWindow>> windows_;
    // Per window whose page was loaded again after its render process ended.
    std::map<std::string, PageReloads> reloads_;
    bool stopping_ = false;
    OpenAccessRequests open_requests_;
};

}  // namespace kestavon::desktop::qt
