// The web bridge between a page and the shell's handlers: answers, errors,
// events in order to every window, and remote text kept as data.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <optional>

#include "shell/qt/bridge.h"
#include "shell/qt/open_access_requests.h"
#include "shell/qt/tests/qt_harness.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class BridgeTest : public ShellTest {};

TEST_F(BridgeTest, InvokeResolvesAndRejectsWithTheirShapes) {
    start_shell();
    ShellWindow& w = main_window();
    auto echoed = await_js(w, "probe.invoke('echo', {session: 5, title: 'a\"b'})");
    EXPECT_TRUE(echoed["ok"].toBool());
    EXPECT_EQ(echoed["v"].toObject(), (QJsonObject{{"session", 5}, {"title", "a\"b"}}));

    auto failed = await_js(w, "probe.invoke('fail', {})");
    EXPECT_FALSE(failed["ok"].toBool());
    EXPECT_EQ(failed["v"].toObject(), (QJsonObject{{"code", "window"}, {"message", "Fenster kaputt"}}));

    auto unknown = await_js(w, "probe.invoke('Echo', {})");
    EXPECT_FALSE(unknown["ok"].toBool());
    EXPECT_EQ(unknown["v"].toString(), "Command Echo not found");
}

TEST_F(BridgeTest, EveryCallIsAnsweredExactlyOnce) {
    start_shell();
    ShellWindow& w = main_window();
    // A handler answering twice: the page sees the first answer only.
    auto twice = await_js(w, "probe.invoke('twice', {})");
    EXPECT_EQ(twice["v"].toInt(), 1);
    // A handler dropping its answer: the call is rejected, not left pending.
    auto dropped = await_js(w, "probe.invoke('drop', {})");
    EXPECT_FALSE(dropped["ok"].toBool());
    EXPECT_EQ(dropped["v"].toString(), "Befehl ohne Antwort beendet");
    // Many calls at once, answered from the runtime's threads in any order.
    auto many = await_js(w, "Promise.all(Array.from({length: 200}, (_, i) => probe.invoke('echo', {i})))"
                            ".then(all => all.every((r, i) => r.i === i))");
    EXPECT_TRUE(many["v"].toBool());
    wait_until([] { return false; }, 200ms);
    auto counts = js(w, "Object.values(probe.replies).map(r => r.length)").toArray();
    EXPECT_EQ(counts.size(), 202);
    for (const auto& c : counts) EXPECT_EQ(c.toInt(), 1);
}

TEST_F(BridgeTest, EventsReachEveryWindowInEmitOrder) {
    start_shell();
    ShellWindow& main = main_window();
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 7, title: 'x'})")["ok"].toBool());
    ShellWindow* session = ready_window("session-7");
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(await_js(main, "probe.invoke('emit', {count: 300})")["ok"].toBool());
    for (ShellWindow* w : {&main, session}) {
        ASSERT_TRUE(wait_js(*w, "probe.events.length >= 600")) << w->label();
        // "session://7" before "core://event", in the order the task emitted them.
        auto ordered = js(*w, "probe.events.every(([name, json], k) =>"
                              " name === (k % 2 ? 'core://event' : 'session://7') && JSON.parse(json).i === (k >> 1))");
        EXPECT_TRUE(ordered.toBool()) << w->label();
    }
}

TEST_F(BridgeTest, RemoteTextArrivesAsDataNeverAsScript) {
    start_shell();
    ShellWindow& w = main_window();
    const QString hostile[] = {
        "</script><script>window.__pwned=1</script>",
        "'); window.__pwned = 1; ('",
        "\"); window.__pwned = 1; (\"",
        "\\u2028\\u2029`${window.__pwned=1}`",
        "Gerät \xc3\xbc \xf0\x9f\x96\xa5",
    };
    for (const QString& text : hostile) {
        js(w, "(probe.events.length = 0, 0)");
        QString args = QString::fromUtf8(QJsonDocument(QJsonObject{{"text", text}}).toJson(QJsonDocument::Compact));
        ASSERT_TRUE(await_js(w, QStringLiteral("probe.invoke('emit_text', %1)").arg(args))["ok"].toBool());
        ASSERT_TRUE(wait_js(w, "probe.events.length === 1"));
        EXPECT_EQ(js(w, "JSON.parse(probe.events[0][1]).text").toString(), text);
        EXPECT_TRUE(js(w, "window.__pwned === undefined").toBool()) << text.toStdString();
    }
}

TEST_F(BridgeTest, WindowOperationsAnswerForThePagesOwnWindow) {
    start_shell();
    ShellWindow& w = main_window();
    EXPECT_EQ(await_js(w, "probe.call('windowIsFullscreen')")["v"], QJsonValue(false));
    EXPECT_EQ(await_js(w, "probe.call('windowSetFullscreen', true)")["v"], QJsonValue());
    EXPECT_TRUE(w.isFullScreen());
    EXPECT_EQ(await_js(w, "probe.call('windowIsFullscreen')")["v"], QJsonValue(true));
    await_js(w, "probe.call('windowSetFullscreen', false)");
    EXPECT_FALSE(w.isFullScreen());
    await_js(w, "probe.call('windowSetTitle', 'Neu \u2013 KESTAVON')");
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Neu \xe2\x80\x93 KESTAVON"));
}

TEST_F(BridgeTest, ClipboardIsWritableForTheCopyButton) {
    start_shell();
    ShellWindow& w = main_window();
    w.raise();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    w.setFocus();
    ASSERT_TRUE(wait_js(w, "document.hasFocus()", 5s)) << "no keyboard focus on the page";
    auto copied = await_js(w, "navigator.clipboard.writeText('123 456 789').then(() => true)");
    EXPECT_TRUE(copied["ok"].toBool()) << copied["v"].toString().toStdString();
    EXPECT_TRUE(wait_until([] { return QGuiApplication::clipboard()->text() == "123 456 789"; }, 5s));
}

TEST_F(BridgeTest, EveryHttpsAddressReachesTheDesktopsUrlHandlerAndOnlyThose) {
    start_shell();
    UrlCatcher https(QStringLiteral("https")), http(QStringLiteral("http")), file(QStringLiteral("file"));
    struct Case {
        const char* url;
        bool opened;
    };
    // What the command lets through may still be no address a strict parse
    // takes ("https://" alone, a space); a host that cannot be one is
    // reported, not dropped.
    const std::vector<Case> cases = {
        {"https://example.com/spenden?x=1", true},
        {"https://", true},
        {"https://example.com/mit leerzeichen", true},
        {"https://user@example.com/ok", true},
        {"https://ex ample.com/", false},
        {"http://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<rt::Result<void, std::string>> answer;
        asio::co_spawn(
            runtime_->executor(),
            [&]() -> asio::awaitable<void> { answer = co_await shell_->open_url(c.url); }, asio::detached);
        ASSERT_TRUE(wait_until([&] { return answer.has_value(); }, 5s));
        EXPECT_EQ(answer->ok(), c.opened);
        if (!answer->ok()) {
            EXPECT_FALSE(answer->error().empty());
        }
    }
    ASSERT_EQ(https.urls.size(), 4u);
    EXPECT_EQ(https.urls[0], QUrl("https://example.com/spenden?x=1"));
    EXPECT_EQ(https.urls[1].scheme(), QStringLiteral("https"));
    EXPECT_TRUE(https.urls[1].host().isEmpty());
    EXPECT_EQ(https.urls[2].toEncoded(), QByteArray("https://example.com/mit%20leerzeichen"));
    EXPECT_EQ(https.urls[3], QUrl("https://user@example.com/ok"));
    EXPECT_TRUE(http.urls.empty());
    EXPECT_TRUE(file.urls.empty());
}

// A page that starts listening after requests were announced asks which are
// still open: those the shell announced and did not close, in order.
TEST_F(BridgeTest, APageAsksForTheAccessRequestsStillOpen) {
    start_shell();
    ShellWindow& w = main_window();
    const auto open_ones = [&] {
        auto r = await_js(w, "probe.call('openAccessRequests')");
        EXPECT_TRUE(r["ok"].toBool());
        return r["v"];
    };
    EXPECT_EQ(open_ones(), QJsonValue(QJsonArray()));
    shell_->emit("core://access-request", R"({"request_id":9007199254740991,"peer_name":"A"})");
    shell_->emit("core://access-request", R"({"request_id":2,"peer_name":"B"})");
    shell_->emit("core://access-request", R"({"request_id":3,"peer_name":"C"})");
    shell_->emit("core://access-request-closed", "2");
    // Crafted or foreign payloads change nothing.
    shell_->emit("core://access-request", R"({"peer_name":"ohne id"})");
    shell_->emit("core://access-request", R"({"request_id":-1})");
    shell_->emit("core://access-request", R"({"request_id":1.5})");
    shell_->emit("core://access-request", "kein json");
    shell_->emit("core://access-request-closed", "\"3\"");
    shell_->emit("core://event", R"({"request_id":7})");
    const QJsonValue open = open_ones();
    ASSERT_TRUE(open.isArray()) << open.toString().toStdString();
    ASSERT_EQ(open.toArray().size(), 2);
    EXPECT_EQ(open.toArray()[0].toObject()["peer_name"], QJsonValue("A"));
    EXPECT_EQ(open.toArray()[0].toObject()["request_id"].toDouble(), 9007199254740991.0);
    EXPECT_EQ(open.toArray()[1].toObject()["peer_name"], QJsonValue("C"));

    // Bounded: the oldest give way when closings never come.
    for (int i = 100; i < 100 + static_cast<int>(OpenAccessRequests::kLimit) + 3; ++i)
        shell_->emit("core://access-request", "{\"request_id\":" + std::to_string(i) + "}");
    const QJsonArray bounded = open_ones().toArray();
    ASSERT_EQ(bounded.size(), static_cast<qsizetype>(OpenAccessRequests::kLimit));
    EXPECT_EQ(bounded.last().toObject()["request_id"].toInt(),
              100 + static_cast<int>(OpenAccessRequests::kLimit) + 2);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
