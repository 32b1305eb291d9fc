#pragma once
// The object `kestavon` that a window's page reaches over QWebChannel. Every
// call is answered exactly once by `reply` with the same id; events arrive by
// `event`. Payloads are JSON text handed over as data, never as script. Only
// a page of the app's own origin is served.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <string>

#include "shell/webview_shell.h"

namespace kestavon::desktop::qt {

class ShellWindow;
class WindowHost;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(ShellWindow& window, WindowHost& host);

    // Main thread.
    void send_event(const QString& name, const QString& json) { Q_EMIT event(name, json); }

public Q_SLOTS:
    void invoke(double id, const QString& name, const QString& args_json);
    void frameChannel(double id);
    void windowSetFullscreen(double id, bool on);
    void windowIsFullscreen(double id);
    void windowSetTitle(double id, const QString& title);
    void windowClose(double id);
    // The access requests still open, as emitted: for a page that starts
    // listening after some were announced.
    void openAccessRequests(double id);
    // The settings a fresh installation would have (the build's servers).
    void settingsDefaults(double id);

Q_SIGNALS:
    void reply(double id, bool ok, const QString& json);
    void event(const QString& name, const QString& json);

private:
    bool from_app() const;
    // The reply of one call, usable from any thread, answering once; dropped
    // unanswered, it rejects the call.
    CommandReply once(double id);

    ShellWindow& window_;
    WindowHost& host_;
};

}  // namespace kestavon::desktop::qt
