#pragma once
// A page of another process driven over the web engine's remote debugging
// protocol (the program started with QTWEBENGINE_REMOTE_DEBUGGING): the tests
// of whole programs read and click the real pages as a user would.

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kestavon::desktop::qt::testkit {

// A loopback TCP port nobody listens on now, for a program's debugging
// server (which takes the fixed port it is given); 0 when none was found.
int free_debugging_port();

class DevToolsPage {
public:
    // The first page on the debugging port whose address contains `url_part`,
    // attached; none if no such page appeared within the limit. `idle` runs
    // while waiting (to collect the program's output).
    static std::unique_ptr<DevToolsPage> attach(int port, const QString& url_part,
                                                std::chrono::milliseconds limit,
                                                const std::function<void()>& idle = {});
    ~DevToolsPage();

    // Runs an expression in the page (a promise is awaited); its value, or
    // none on an exception or time-out (the reason in last_error()).
    std::optional<QJsonValue> evaluate(const QString& expression,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Runs a script at the start of every later document of the page, before
    // the document's own scripts; whether the engine took it.
    bool run_on_new_documents(const QString& script);
    // Waits until the expression is truthy.
    bool wait_for(const QString& expression, std::chrono::milliseconds limit);
    // The page's visible text.
    QString text();
    // Clicks the first button whose text is `label` as the user would (a
    // trusted click at its centre); whether there was one.
    bool click_button(const QString& label);
    // The same for the first element matching the CSS selector.
    bool click(const QString& selector);
    // A trusted left click at a point of the page's viewport.
    bool click_at(double x, double y);
    // Types the lower-case letters of `word` as key presses and releases
    // (with their physical key codes) into the focused element.
    bool type_letters(const QString& word);
    // What the page shows now, as the web engine renders it; null on failure.
    QImage screenshot();
    // Focuses the first element matching the CSS selector, selects what it
    // holds and types `text` over it as the keyboard would (the page sees
    // real input events); whether there was such an element.
    bool type_text(const QString& selector, const QString& text);
    const QString& last_error() const { return last_error_; }
    const QString& url() const { return url_; }

private:
    DevToolsPage(const QString& url, std::function<void()> idle);
    bool click_found(const QString& element_expression);
    std::optional<QJsonObject> call(const QString& method, const QJsonObject& params,
                                    std::chrono::milliseconds limit);

    QWebSocket socket_;
    QString url_;
    std::function<void()> idle_;
    int next_id_ = 1;
    std::map<int, QJsonObject> answers_;
    QString last_error_;
};

}  // namespace kestavon::desktop::qt::testkit
