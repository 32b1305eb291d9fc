// The windows: the configured main window, session windows built through the
// shell interface, closing, the tray's actions and what the screen shows.
#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tray.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class WindowsTest : public ShellTest {};

// QRect::center() works in whole pixels, so the position checks in here allow two pixels on each
// axis instead of asking for equality.
TEST_F(WindowsTest, MainWindowOpensCentredAndDrawsThePage) {
    start_shell();
    ShellWindow& w = main_window();
    EXPECT_EQ(w.windowTitle(), "KESTAVON");
    EXPECT_EQ(w.size(), QSize(1280, 800));
    EXPECT_EQ(w.minimumSize(), QSize(960, 600));
    EXPECT_FALSE(w.windowIcon().isNull());
    QRect area = w.screen()->availableGeometry();
    EXPECT_LE(std::abs(w.geometry().center().x() - area.center().x()), 2);
    EXPECT_LE(std::abs(w.geometry().center().y() - area.center().y()), 2);
    EXPECT_EQ(w.page()->backgroundColor(), QColor(0x05, 0x06, 0x0a));

    // What the X server shows: the page's block and its dark canvas.
    QImage shot;
    // The page paints some time after the window opens, so the grab is repeated until the block's
    // colour shows at (100, 100). The last picture stays in shot, and the canvas check and the
    // saved file both use that same one.
    ASSERT_TRUE(wait_until([&] {
        shot = w.screen()->grabWindow(w.winId()).toImage();
        return !shot.isNull() && shot.pixelColor(100, 100) == QColor(0x35, 0xe6, 0xd0);
    }, 15s)) << "the page's block never appeared";
    EXPECT_EQ(shot.pixelColor(900, 600), QColor(0x05, 0x06, 0x0a));
    // QImage::save() does not create folders, so the path is made first. Neither result is
    // checked: the picture is only an aid for looking at, and a failed write does not fail the
    // test.
    QDir().mkpath(QStringLiteral(KESTAVON_TEST_ARTEFACTS));
    shot.save(QStringLiteral(KESTAVON_TEST_ARTEFACTS "/main-window.png"));
}

TEST_F(WindowsTest, SessionWindowIsBuiltFromItsSpecOnce) {
    start_shell();
    ShellWindow& main = main_window();
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 5, title: '123 456 789'})")["ok"].toBool());
    ShellWindow* w = ready_window("session-5");
    ASSERT_NE(w, nullptr);
    expect_session_window(*w, 5, "123 456 789");

    // A second call only focuses the window it finds.
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 5, title: 'anders'})")["ok"].toBool());
    // The condition can never hold, so this is a plain pause of 200 ms with its result ignored. It
    // gives a wrong second window or a changed title time to show before the checks that nothing
    // happened.
    wait_until([] { return false; }, 200ms);
    // The title is still the one of the first call, so 'anders' was dropped. The three escaped
    // bytes are the UTF-8 form of an en dash.
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("123 456 789 \xe2\x80\x93 KESTAVON"));
    EXPECT_EQ(shell_->window("session-5"), w);

    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 6, title: ''})")["ok"].toBool());
    ShellWindow* empty = ready_window("session-6");
    ASSERT_NE(empty, nullptr);
    // An empty title is not replaced by a default: the separator and product name are still
    // appended, which leaves the leading space.
    EXPECT_EQ(empty->windowTitle(), QString::fromUtf8(" \xe2\x80\x93 KESTAVON"));
}

TEST_F(WindowsTest, BuildRefusesATakenLabelAndPagesOutsideTheApp) {
    start_shell();
    // "main" is taken because start_shell() has already opened that window, so its good page
    // cannot save it. The x labels are all free, so there the page alone causes the refusal.
    // "//example.com/index.html" has no scheme but would resolve to another host, and
    // "/index.html" shows that even an absolute path is refused.
    struct Case {
        const char* label;
        const char* page;
        bool ok;
    } cases[] = {
        {"main", "index.html", false},
        {"session-1", "index.html?session=1", true},
        {"x1", "https://example.com/", false},
        {"x2", "//example.com/index.html", false},
        {"x3", "/index.html", false},
        {"x4", "", false},
        {"x5", "file:///etc/passwd", false},
    };
    // Each case runs against the same shell, so a label built by an earlier row stays taken for
    // the later ones. Rows added here need labels of their own.
    for (const auto& c : cases) {
        auto r = shell_->create_window(WindowSpec{c.label, c.page, "t", 800, 600, 640, 400});
        EXPECT_EQ(r.ok(), c.ok) << c.label << " " << c.page;
        if (!r.ok()) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    // Through the shell interface from a task: the error comes back to the task.
    std::optional<rt::Result<void, std::string>> from_task;
    // The task writes into the test's local by reference, so the test must not move on before the
    // result is there. The optional tells "not answered yet" from an answer that is an error.
    auto task = [&]() -> asio::awaitable<void> {
        WindowSpec spec{"main", "index.html", "t", 800, 600, 640, 400};
        from_task = co_await shell_->build_window(std::move(spec));
    };
    // With asio::detached nobody is told when the task ends; the filled optional is the only sign,
    // which is why the wait below looks at it.
    asio::co_spawn(runtime_->executor(), std::move(task), asio::detached);
    ASSERT_TRUE(wait_until([&] { return from_task.has_value(); }));
    ASSERT_FALSE(from_task->ok());
    EXPECT_EQ(from_task->error(), "Ein Fenster mit dem Namen \"main\" existiert bereits");
}

TEST_F(WindowsTest, ClosingMainKeepsTheProgramReachable) {
    start_shell();
    ShellWindow& w = main_window();
    // The rest of the test holds only without a tray: closing then minimises the window instead of
    // hiding it, so a desktop with a tray must stop the test here.
    ASSERT_FALSE(Tray::available());  // bare Xvfb has no tray
    w.close();
    ASSERT_TRUE(wait_until([&] { return w.isMinimized(); }, 5s));
    EXPECT_EQ(shell_->window("main"), &w);  // not closed
    // The close is still reported as a request for "main", although the window itself stays.
    EXPECT_EQ(events_->close_requests(), std::vector<std::string>{"main"});
    // "KESTAVON öffnen" restores it.
    ASSERT_NE(shell_->tray(), nullptr);
    // The literal is split after \xb6 because a hex escape takes every hex digit that follows, and
    // the two letters f would be read as part of it.
    EXPECT_EQ(shell_->tray()->open_action().text(), QString::fromUtf8("KESTAVON \xc3\xb6" "ffnen"));
    EXPECT_EQ(shell_->tray()->quit_action().text(), "Beenden");
    EXPECT_EQ(shell_->tray()->icon().toolTip(), "KESTAVON");
    // Triggering the action takes the same way as a click in the menu: Tray's connection calls
    // on_tray_open() on the events object, and the window must come back from there.
    shell_->tray()->open_action().trigger();
    EXPECT_TRUE(wait_until([&] { return !w.isMinimized() && w.isVisible(); }, 5s));
}

TEST_F(WindowsTest, HiddenMainWindowStillAnswersAndTrayClickBringsItBack) {
    start_shell();
    ShellWindow& w = main_window();
    // Hidden directly, since close() would only minimise the window where no tray is available.
    w.hide();  // as with a tray
    ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
    ASSERT_TRUE(await_js(w, "probe.invoke('emit', {count: 3})")["ok"].toBool());
    EXPECT_TRUE(wait_js(w, "probe.events.length === 6"));
    // Chromium slows the timers of background pages to about one tick a second. A 20 ms timer that
    // needs less than 500 ms therefore shows that the hidden page is not slowed, with room for a
    // busy machine.
    auto timer = await_js(w, "new Promise(r => { const t0 = performance.now(); setTimeout(() => r(performance.now() - t0), 20); })");
    EXPECT_LT(timer["v"].toDouble(), 500.0) << "timers of the hidden page are throttled";
    // Emitting the icon's own signal stands for the click: Tray's handler lets Trigger through and
    // runs the callback it was given.
    Q_EMIT shell_->tray()->icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(wait_until([&] { return w.isVisible(); }, 5s));
}

// Two sessions are ended in two ways, and the recorded events tell them apart: a close asked for
// by the page is reported and disconnects session 12, while destroy() on session 13 adds neither a
// close request nor a disconnect.
TEST_F(WindowsTest, ClosingASessionWindowDisconnectsItsSessionDestroyingDoesNot) {
    start_shell();
    ShellWindow& main = main_window();
    for (int id : {12, 13})
        ASSERT_TRUE(await_js(main, QStringLiteral("probe.invoke('session_open_window', {session: %1, title: 't'})").arg(id))["ok"].toBool());
    ASSERT_NE(ready_window("session-12"), nullptr);
    ASSERT_NE(ready_window("session-13"), nullptr);

    // The comma expression gives js() a plain 0 as its value, so the test does not depend on an
    // answer to a call that takes its own window away.
    js(*shell_->window("session-12"), "(probe.call('windowClose'), 0)");
    ASSERT_TRUE(wait_until([&] { return shell_->window("session-12") == nullptr; }));
    EXPECT_EQ(events_->disconnects(), std::vector<std::uint64_t>{12});

    shell_->destroy("session-13");
    ASSERT_TRUE(wait_until([&] { return shell_->window("session-13") == nullptr; }));
    // Still only 12: this is checked after the window of session 13 has gone, so a disconnect
    // caused by destroying it would be in the list.
    EXPECT_EQ(events_->disconnects(), std::vector<std::uint64_t>{12});
    EXPECT_EQ(events_->close_requests(), std::vector<std::string>{"session-12"});

    // The label is free again.
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 12, title: 't'})")["ok"].toBool());
    EXPECT_NE(ready_window("session-12"), nullptr);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
