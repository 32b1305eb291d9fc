// A page whose render process ends (the out-of-memory killer's SIGKILL) is
// taken up again: the main window's page is loaded anew, at once and then
// after growing waits when its processes keep dying; a session window closes,
// which ends its session, and a message says why; the main window's page,
// in the same process, comes back. Each end is logged once.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <signal.h>

#include <string>

#include "shell/qt/tests/qt_harness.h"
#include "support/general/log_capture.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// Ends the render process of the window's page as the kernel's out-of-memory
// killer does; its pid, or 0 when the page has none.
qint64 kill_render_process(ShellWindow& w) {
    const qint64 pid = w.page()->renderProcessPid();
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return pid;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

QMessageBox* message_titled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->windowTitle() == title)
            return box;
    return nullptr;
}

class RenderProcessTest : public ShellTest {};

TEST_F(RenderProcessTest, TheMainPageIsLoadedAgainAndReadsTheOpenRequestsAfresh) {
    testsupport::LogCapture log("kestavon_desktop_qt");
    Timings t;
    t.page_reloads =
        PageReloadTimings{std::chrono::seconds(60), std::chrono::milliseconds(300), std::chrono::seconds(1)};
    start_shell({}, t);
    ShellWindow& w = main_window();
    // A request the page was told of before its process died.
    shell_->emit("core://access-request", R"({"request_id":41,"peer_name":"Erika"})");
    ASSERT_TRUE(wait_js(w, "probe.events.some(e => e[0] === 'core://access-request')"));

    for (const char* wait : {"in 0 ms", "in 300 ms"}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(js(w, "(window.__before_end = true, 1)").toInt() == 1);
        const qint64 killed = kill_render_process(w);
        ASSERT_GT(killed, 0);
        // A new page: nothing of the old one's script state, its bridge anew.
        ASSERT_TRUE(wait_js(w, "!window.__before_end && window.probe && window.probe.ready", 60s))
            << log.text();
        EXPECT_NE(w.page()->renderProcessPid(), killed);
        EXPECT_EQ(w.url(), QUrl("kestavon://app/index.html"));
        EXPECT_EQ(
            count(log.text(), std::string("Anzeige des Fensters main abgebrochen (Code 9), die Seite wird ") +
                                  wait + " neu geladen"),
            1u)
            << log.text();
        const QJsonValue open = await_js(w, "probe.call('openAccessRequests')")["v"];
        ASSERT_TRUE(open.isArray());
        ASSERT_EQ(open.toArray().size(), 1);
        EXPECT_EQ(open.toArray()[0].toObject()["peer_name"], QJsonValue("Erika"));
    }
    EXPECT_EQ(count(log.text(), "Anzeige des Fensters main"), 2u) << log.text();
    EXPECT_TRUE(events_->close_requests().empty());
}

TEST_F(RenderProcessTest, ASessionWindowWhosePageDiesClosesWhichEndsItsSessionAndSaysWhy) {
    testsupport::LogCapture log("kestavon_desktop_qt");
    start_shell();
    ASSERT_TRUE(
        await_js(main_window(), "probe.invoke('session_open_window', {session: 5, title: 'Erika'})")["ok"]
            .toBool());
    ShellWindow* w = ready_window("session-5");
    ASSERT_NE(w, nullptr);
    ASSERT_GT(kill_render_process(*w), 0);

    QMessageBox* box = nullptr;
    ASSERT_TRUE(wait_until(
        [&] { return (box = message_titled(QString::fromUtf8("Session beendet \xe2\x80\x93 KESTAVON"))); },
        60s))
        << log.text();
    EXPECT_TRUE(box->text().contains("Die Session wurde getrennt")) << box->text().toStdString();
    EXPECT_EQ(box->informativeText(), QString::fromUtf8("Erika \xe2\x80\x93 KESTAVON"));
    // Closed as the user closes it: the handlers hear the close, which ends
    // the session.
    ASSERT_TRUE(wait_until([&] { return shell_->window("session-5") == nullptr; }));
    EXPECT_EQ(events_->close_requests(), std::vector<std::string>{"session-5"});
    EXPECT_EQ(events_->disconnects(), std::vector<std::uint64_t>{5});
    EXPECT_EQ(
        count(log.text(), "Anzeige des Fensters session-5 abgebrochen (Code 9), die Session wird beendet"),
        1u)
        << log.text();
    // The main window's page shared the process (one for all our pages) and
    // is loaded again.
    EXPECT_TRUE(wait_js(main_window(), "window.probe && window.probe.ready", 60s)) << log.text();
    EXPECT_EQ(count(log.text(),
                    "Anzeige des Fensters main abgebrochen (Code 9), die Seite wird in 0 ms neu geladen"),
              1u)
        << log.text();
    box->close();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
