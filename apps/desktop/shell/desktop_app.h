#pragma once
// The desktop program as the window system sees it: the setup hook, the
// window and tray handlers and the command dispatcher, over one application
// handle. The Qt shell makes one from its WebviewShell and calls it on its
// main thread.
//
// The setup hook, in this order: loads the settings (never fails), chooses
// the key store ("os", else "volatile" with a warning), starts the core and
// waits for it (its failure ends the program), stores the application
// state, and hides the main window when the setting start_minimized is set
// or an argument is exactly "--minimized".

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/app_context.h"
#include "shell/dispatcher.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

class DesktopApp final : public ShellEvents {
public:
    // `runtime` runs the commands and the cores; it must outlive the app.
    DesktopApp(rt::Runtime& runtime, DesktopConfig config);

    rt::Result<void, std::string> on_ready() override;
    bool on_close_requested(std::string_view label) override;
    void on_tray_open() override;
    void on_tray_quit() override;
    void on_command(std::string name, std::string args_json, CommandReply reply) override;

    const std::shared_ptr<AppContext>& context() const { return app_; }

private:
    rt::Runtime& runtime_;
    std::shared_ptr<AppContext> app_;
    std::shared_ptr<Dispatcher> dispatcher_;
};

// The session id a window label names ("session-" and a decimal number that
// fits 64 bits, nothing else), or none.
std::optional<std::uint64_t> session_of_window(std::string_view label);

}  // namespace kestavon::desktop
