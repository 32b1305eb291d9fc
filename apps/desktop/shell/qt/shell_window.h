#pragma once
// One window of the app: a web view on a page of our origin with the bridge
// object `kestavon`, known by its label ("main", "session-<id>").
//
// A close by the user or by the page's own windowClose goes through the
// host's close handling (it may keep the window open); destroy() closes at
// once without asking. The window deletes itself once closed.

#include <QtWebEngineWidgets/QWebEngineView>

#include <string>

#include "shell/webview_shell.h"

class QWebChannel;
class QWebEngineProfile;

namespace kestavon::desktop::qt {

class Bridge;
class WebPage;
class WindowHost;

class ShellWindow : public QWebEngineView {
public:
    ShellWindow(const WindowSpec& spec, QWebEngineProfile* profile, WindowHost& host);
    ~ShellWindow() override;

    const std::string& label() const { return label_; }
    Bridge& bridge() { return *bridge_; }
    WebPage& web_page() { return *page_; }

    void destroy_now();
    void set_fullscreen(bool on);
    // Brings the window to the front with the keyboard focus (it stays hidden or minimised if it is).
    void focus_now();
    void unminimize();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void on_fullscreen_request(class QWebEngineFullScreenRequest request);

    std::string label_;
    WindowHost& host_;
    WebPage* page_;
    QWebChannel* channel_;
    Bridge* bridge_;
    bool destroying_ = false;
    bool closed_ = false;
    Qt::WindowStates before_fullscreen_ = Qt::WindowNoState;
};

}  // namespace kestavon::desktop::qt
