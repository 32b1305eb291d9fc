// The web bridge between a page and the shell's handlers: answers, errors,
// events in order to every window, and remote text kept as data.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>

#include "shell/qt/bridge.h"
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

TEST_F(BridgeTest, OnlyHttpsAddressesReachTheDesktopsUrlHandler) {
    start_shell();
    UrlCatcher https(QStringLiteral("https")), http(QStringLiteral("http")), file(QStringLiteral("file"));
    for (const char* url : {"https://example.com/spenden?x=1", "http://example.com/", "file:///etc/passwd",
                            "https://", "javascript:alert(1)", "", "https://user@example.com/ok"})
        shell_->open_url(url);
    ASSERT_TRUE(wait_until([&] { return https.urls.size() == 2; }, 5s));
    wait_until([] { return false; }, 100ms);
    EXPECT_EQ(https.urls[0], QUrl("https://example.com/spenden?x=1"));
    EXPECT_EQ(https.urls[1], QUrl("https://user@example.com/ok"));
    EXPECT_TRUE(http.urls.empty());
    EXPECT_TRUE(file.urls.empty());
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
