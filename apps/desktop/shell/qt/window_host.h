#pragma once
// What a window asks of the shell that owns it. Main thread only.

#include <QtCore/QString>

#include <string>

#include "shell/qt/frame_channels.h"
#include "shell/qt/main_thread.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop::qt {

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The user (or the page's own close) asks to close; true: it stays open.
    virtual bool close_requested(const std::string& label) = 0;
    // The window is going; its label is free again.
    virtual void window_closed(const std::string& label) = 0;
    virtual void command(std::string name, std::string args_json, CommandReply reply) = 0;
    virtual FrameChannels::Issued issue_frame_channel(const std::string& label) = 0;
    // The render process of the window's page ended (it was killed or
    // crashed) while the window stays: the page shows nothing until it is
    // loaded again. `status` and `exit_code` as the web engine reports them.
    virtual void render_process_ended(const std::string& label, int status, int exit_code) = 0;
    // The access requests still open, as a JSON array of their event payloads.
    virtual QString open_access_requests() const = 0;
    // The settings' defaults, as a JSON object of the settings query's shape.
    virtual QString default_settings() const = 0;
    virtual const MainThread& main_thread() const = 0;
};

}  // namespace kestavon::desktop::qt
