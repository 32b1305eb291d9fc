/*
 * Controls a web page in another process by exchanging JSON messages with its debugging server.
 * attach looks the page up in the port's HTTP list and opens the WebSocket named there. Every
 * later action goes through call, which sends a request under a fresh number and waits until the
 * socket's handler has stored the answer with that number in answers_. Clicks and text input first
 * run a script through evaluate to find or focus the element, then send input events to the
 * engine. The handler depends on Qt's event loop, so these calls belong on the thread that owns
 * the socket.
 */
#include "devtools_page.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "qt_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestavon::desktop::qt::testkit {

// The port is left at 0 in the zeroed address, which lets the kernel choose a free one;
// getsockname then tells which. The socket is closed before returning so that the program can bind
// the port itself.
int free_debugging_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

namespace {

// The debugging port's list of pages; empty while it does not answer.
QJsonArray page_list(int port) {
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/json/list").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after two seconds if the server accepts the connection but does not answer;
    // the list is then empty and attach can ask again.
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    QJsonArray pages;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        pages = QJsonDocument::fromJson(reply->readAll()).array();
    reply->abort();
    reply->deleteLater();
    return pages;
}

}  // namespace

// The limit applies twice, first to finding the page and then to connecting, so the two waits
// together can take up to about double. idle runs in the first wait only.
std::unique_ptr<DevToolsPage> DevToolsPage::attach(int port, const QString& url_part,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<void()>& idle) {
    QString ws;
    wait_until(
        [&] {
            if (idle) idle();
            for (const auto& p : page_list(port)) {
                const auto o = p.toObject();
                // The list can also hold targets that are not pages, such as workers, hence the
                // check of the type.
                if (o["type"].toString() == "page" && o["url"].toString().contains(url_part)) {
                    ws = o["webSocketDebuggerUrl"].toString();
                    return true;
                }
            }
            return false;
        },
        limit);
    if (ws.isEmpty()) return nullptr;
    std::unique_ptr<DevToolsPage> page(new DevToolsPage(ws, idle));
    if (!wait_until([&] { return page->socket_.state() == QAbstractSocket::ConnectedState; }, limit))
        return nullptr;
    return page;
}

DevToolsPage::DevToolsPage(const QString& url, std::function<void()> idle)
    : url_(url), idle_(std::move(idle)) {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
        const auto o = QJsonDocument::fromJson(text.toUtf8()).object();
        // Messages without an id are events and are dropped. Answers are filed by number because
        // one that comes after its call timed out must not be taken for the answer to a later
        // call.
        if (o.contains("id")) answers_[o["id"].toInt()] = o;
    });
    socket_.open(QUrl(url));
}

DevToolsPage::~DevToolsPage() {
    // Closes the connection at once, while answers_, which the handler writes to, still exists;
    // socket_ is declared first and so destroyed after it.
    socket_.abort();
}

// Returns the inner result object. A time-out and an error reported by the engine both give none
// and leave the method and the reason in last_error_.
std::optional<QJsonObject> DevToolsPage::call(const QString& method, const QJsonObject& params,
                                              std::chrono::milliseconds limit) {
    const int id = next_id_++;
    socket_.sendTextMessage(
        QString::fromUtf8(QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
                              .toJson(QJsonDocument::Compact)));
    if (!wait_until(
            [&] {
                if (idle_) idle_();
                return answers_.count(id) > 0;
            },
            limit)) {
        last_error_ = method + ": keine Antwort";
        return std::nullopt;
    }
    QJsonObject answer = answers_[id];
    answers_.erase(id);
    if (answer.contains("error")) {
        last_error_ =
            method + ": " + QJsonDocument(answer["error"].toObject()).toJson(QJsonDocument::Compact);
        return std::nullopt;
    }
    return answer["result"].toObject();
}

std::optional<QJsonValue> DevToolsPage::evaluate(const QString& expression, std::chrono::milliseconds limit) {
    // returnByValue makes the engine send the value itself as JSON instead of a handle to an
    // object in the page.
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, limit);
    if (!r) return std::nullopt;
    if (r->contains("exceptionDetails")) {
        last_error_ = QJsonDocument((*r)["exceptionDetails"].toObject()).toJson(QJsonDocument::Compact);
        return std::nullopt;
    }
    // call has already unwrapped the answer's outer result; this one describes the value. For
    // undefined the value is missing, which gives an undefined QJsonValue, not an empty optional.
    return (*r)["result"].toObject()["value"];
}

bool DevToolsPage::run_on_new_documents(const QString& script) {
    return call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, std::chrono::seconds(10))
        .has_value();
}

bool DevToolsPage::wait_for(const QString& expression, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            // An exception or time-out counts as not yet true, so the expression may refer to
            // things the page has still to create.
            auto v = evaluate("!!(" + expression + ")", std::chrono::seconds(5));
            return v && v->toBool();
        },
        limit);
}

QString DevToolsPage::text() {
    auto v = evaluate("document.body ? document.body.innerText : ''");
    return v ? v->toString() : QString();
}

namespace {

// A JavaScript string literal of `text`.
QString js_string(const QString& text) {
    // JSON does the escaping of quotes and backslashes: Ja becomes ["Ja"], and cutting the first
    // and last character leaves "Ja" with its quotes.
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

}  // namespace

bool DevToolsPage::type_text(const QString& selector, const QString& text) {
    // Selecting the old content makes the inserted text replace it. The comparison with
    // activeElement catches elements that do not accept the focus, such as disabled fields.
    auto focused =
        evaluate(QString("(() => { const e = document.querySelector(%1); if (!e) return false;"
                         " e.focus(); if (e.select) e.select(); return document.activeElement === e; })()")
                     .arg(js_string(selector)));
    if (!focused || !focused->toBool()) {
        // If evaluate itself failed, last_error_ already holds its reason and is kept.
        if (focused) last_error_ = "kein Feld " + selector;
        return false;
    }
    return call("Input.insertText", {{"text", text}}, std::chrono::seconds(5)).has_value();
}

bool DevToolsPage::click_button(const QString& label) {
    return click_found(
        QString("[...document.querySelectorAll('button')].find(b => b.innerText.trim() === %1)")
            .arg(js_string(label)));
}

bool DevToolsPage::click(const QString& selector) {
    return click_found(QString("document.querySelector(%1)").arg(js_string(selector)));
}

// Takes a JavaScript expression for the element, not a selector. The script scrolls before
// measuring because the rectangle is relative to the viewport: left 100 and width 40 give x = 120.
// A missing element yields null, which is no array, so nothing is clicked.
bool DevToolsPage::click_found(const QString& element) {
    const QString find =
        QString(
            "(() => { const b = %1;"
            " if (!b) return null; b.scrollIntoView({block: 'center'}); const r = b.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            .arg(element);
    auto at = evaluate(find);
    if (!at || !at->isArray()) return false;
    return click_at(at->toArray()[0].toDouble(), at->toArray()[1].toDouble());
}

bool DevToolsPage::click_at(double x, double y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        if (!call("Input.dispatchMouseEvent",
                  {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}},
                  std::chrono::seconds(5)))
            return false;
    }
    return true;
}

bool DevToolsPage::type_letters(const QString& word) {
    for (const QChar c : word) {
        // The key codes below are derived from the letter, which works for a to z only. Letters
        // before a refused one have already been typed.
        if (c < 'a' || c > 'z') {
            last_error_ = QString("kein Kleinbuchstabe: ") + c;
            return false;
        }
        // For k this gives the code KeyK and the virtual key 75, the code of the capital K.
        const QString code = QString("Key") + c.toUpper();
        const int virtual_key = c.toUpper().unicode();
        if (!call("Input.dispatchKeyEvent",
                  {{"type", "keyDown"},
                   {"code", code},
                   {"key", QString(c)},
                   {"text", QString(c)},
                   {"windowsVirtualKeyCode", virtual_key}},
                  std::chrono::seconds(5)) ||
            !call("Input.dispatchKeyEvent",
                  {{"type", "keyUp"},
                   {"code", code},
                   {"key", QString(c)},
                   {"windowsVirtualKeyCode", virtual_key}},
                  std::chrono::seconds(5)))
            return false;
    }
    return true;
}

QImage DevToolsPage::screenshot() {
    auto shot = call("Page.captureScreenshot", {{"format", "png"}}, std::chrono::seconds(20));
    if (!shot) return {};
    QImage image;
    // The picture arrives as Base64 text inside the JSON answer; data that is no PNG leaves the
    // image null.
    image.loadFromData(QByteArray::fromBase64((*shot)["data"].toString().toLatin1()), "PNG");
    return image;
}

}  // namespace kestavon::desktop::qt::testkit
