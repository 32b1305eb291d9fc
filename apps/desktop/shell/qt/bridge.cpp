/*
 * Answers the calls a window's page makes over the web channel, acting on the window directly or
 * through the host. Each slot first checks with from_app that the window shows the app's own page;
 * a refused call ends there without a reply. Most slots reply before they return. invoke instead
 * hands the host a callback from once, which may be called on another thread and brings its answer
 * back to the main thread.
 */
#include "shell/qt/bridge.h"

#include <QtCore/QPointer>

#include <atomic>

#include "shell/qt/shell_window.h"
#include "shell/qt/web_page.h"
#include "shell/qt/window_host.h"
#include "runtime/logging.h"

namespace kestavon::desktop::qt {
namespace {

// The state behind one callback from once, shared by its copies. When the last copy goes without
// an answer, the destructor rejects the call, so the page is not left waiting.
class ReplyOnce {
public:
    ReplyOnce(const MainThread& main, QPointer<Bridge> bridge, double id) : main_(main), bridge_(bridge), id_(id) {}
    ~ReplyOnce() {
        if (!answered_.load()) answer(false, "\"Befehl ohne Antwort beendet\"");
    }
    void answer(bool ok, std::string json) {
        // The exchange lets one caller through even when two threads answer at the same moment;
        // later answers are dropped.
        if (answered_.exchange(true)) return;
        // The bridge may be gone by the time the posted work runs, so its pointer is tested there
        // and not here.
        main_.post([bridge = bridge_, id = id_, ok, json = std::move(json)] {
            if (bridge) Q_EMIT bridge->reply(id, ok, QString::fromStdString(json));
        });
    }

private:
    MainThread main_;
    QPointer<Bridge> bridge_;
    double id_;
    std::atomic<bool> answered_{false};
};

}  // namespace

Bridge::Bridge(ShellWindow& window, WindowHost& host) : QObject(&window), window_(window), host_(host) {
    setObjectName(QStringLiteral("kestavon"));
}

bool Bridge::from_app() const {
    if (is_app_url(window_.page()->url())) return true;
    rt::logger("kestavon_desktop_qt::bridge")->warn("Aufruf einer fremden Seite abgewiesen");
    return false;
}

CommandReply Bridge::once(double id) {
    auto state = std::make_shared<ReplyOnce>(host_.main_thread(), QPointer<Bridge>(this), id);
    return [state](bool ok, std::string json) { state->answer(ok, std::move(json)); };
}

void Bridge::invoke(double id, const QString& name, const QString& args_json) {
    if (!from_app()) return;
    host_.command(name.toStdString(), args_json.toStdString(), once(id));
}

void Bridge::frameChannel(double id) {
    if (!from_app()) return;
    auto issued = host_.issue_frame_channel(window_.label());
    std::string json = "{\"url\":\"" + issued.url + "\",\"channel\":\"" + issued.token + "\"}";
    Q_EMIT reply(id, true, QString::fromStdString(json));
}

void Bridge::windowSetFullscreen(double id, bool on) {
    if (!from_app()) return;
    window_.set_fullscreen(on);
    Q_EMIT reply(id, true, QStringLiteral("null"));
}

void Bridge::windowIsFullscreen(double id) {
    if (!from_app()) return;
    Q_EMIT reply(id, true, window_.isFullScreen() ? QStringLiteral("true") : QStringLiteral("false"));
}

void Bridge::openAccessRequests(double id) {
    if (!from_app()) return;
    Q_EMIT reply(id, true, host_.open_access_requests());
}

void Bridge::settingsDefaults(double id) {
    if (!from_app()) return;
    Q_EMIT reply(id, true, host_.default_settings());
}

void Bridge::windowSetTitle(double id, const QString& title) {
    if (!from_app()) return;
    window_.setWindowTitle(title);
    Q_EMIT reply(id, true, QStringLiteral("null"));
}

void Bridge::windowClose(double id) {
    if (!from_app()) return;
    Q_EMIT reply(id, true, QStringLiteral("null"));
    // After the reply has gone out: closing may delete the window and us.
    QPointer<ShellWindow> window(&window_);
    host_.main_thread().post([window] {
        if (window) window->close();
    });
}

}  // namespace kestavon::desktop::qt
