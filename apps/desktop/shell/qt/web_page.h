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

    // Shows the app page, which the page also returns to when it ends up
    // anywhere else (some documents, such as about:blank, commit without a
    // navigation request). An empty document of our origin is committed
    // first: the engine refuses, without a word, a web storage request that
    // overtakes the commit of a document's origin, and the page is then left
    // with an empty storage that keeps nothing for its whole life. The
    // page's start-up script reads the storage at once, so on a busy machine
    // that happened about once in 30 window starts. With our origin already
    // committed such a request is taken. The empty document leaves no entry
    // to go back to.
    void open(const QUrl& page);
    // Loads the app page of open() again, as from the start: after its
    // render process ended, a new one takes it up.
    void reopen();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    void answer_permission(const QUrl& origin, Feature feature);
    void on_url_changed(const QUrl& url);
    void on_load_finished();

    QUrl home_;
    enum class Opening { None, Blank, Page } opening_ = Opening::None;
};

}  // namespace kestavon::desktop::qt
