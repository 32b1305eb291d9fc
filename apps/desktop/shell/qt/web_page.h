#pragma once
// A page of the app. It never leaves our origin: navigation to any other
// scheme or host is refused, no window the page asks for is opened, and every
// permission request is answered at once (an unanswered one stays pending for
// ever): camera and microphone for our pages (the video call), everything
// else refused.

#include <QtWebEngineCore/QWebEnginePage>

namespace kestavon::desktop::qt {

// Whether the address belongs to the app's own origin.
bool is_app_url(const QUrl& url);

class WebPage : public QWebEnginePage {
public:
    WebPage(QWebEngineProfile* profile, QObject* parent);

    // The app page this page returns to when it ends up anywhere else (some
    // documents, such as about:blank, commit without a navigation request).
    void set_home(const QUrl& home) { home_ = home; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    void answer_permission(const QUrl& origin, Feature feature);
    void on_url_changed(const QUrl& url);

    QUrl home_;
};

}  // namespace kestavon::desktop::qt
