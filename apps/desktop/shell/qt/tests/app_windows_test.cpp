// The shell library's own handlers and command dispatcher over the Qt shell:
// the windows its commands, close handling and tray actions ask for, as the
// program builds them (the setup hook is not run, so there is no core).
#include <memory>

#include "shell/desktop_app.h"
#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tray.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class AppWindowsTest : public ShellTest {
protected:
    void TearDown() override {
        ShellTest::TearDown();
        app_.reset();  // after the shell, which calls it
    }
    void start_app() {
        start_shell_with([this](QtShell& shell) -> ShellEvents& {
            DesktopConfig config;
            config.shell = std::shared_ptr<WebviewShell>(&shell, [](WebviewShell*) {});
            app_ = std::make_unique<DesktopApp>(*runtime_, std::move(config));
            return *app_;
        });
        if (HasFatalFailure()) return;
        ASSERT_NE(ready_window("main"), nullptr);
    }
    std::unique_ptr<DesktopApp> app_;
};

TEST_F(AppWindowsTest, SessionWindowCommandBuildsItsWindowOnce) {
    start_app();
    ShellWindow& main = main_window();
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 5, title: '123 456 789'})")["ok"].toBool());
    ShellWindow* w = ready_window("session-5");
    ASSERT_NE(w, nullptr);
    expect_session_window(*w, 5, "123 456 789");

    // Asked again, the window is only focused; its title stays.
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 5, title: 'anders'})")["ok"].toBool());
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("123 456 789 \xe2\x80\x93 KESTAVON"));
    EXPECT_EQ(shell_->window("session-5"), w);

    // Arguments a page has no business sending build nothing.
    for (const char* args : {"{session: -1, title: 't'}", "{session: '7', title: 't'}", "{session: 7}",
                             "{session: 7, title: 7}", "{}"}) {
        auto answer = await_js(main, QStringLiteral("probe.invoke('session_open_window', %1)").arg(args));
        ASSERT_TRUE(answer.isObject()) << args << " got no answer";
        EXPECT_FALSE(answer["ok"].toBool()) << args;
    }
    wait_until([] { return false; }, 200ms);
    for (const char* label : {"session--1", "session-7"}) EXPECT_EQ(shell_->window(label), nullptr) << label;
}

TEST_F(AppWindowsTest, ClosingWindowsAndTheTrayActAsTheProgramDoes) {
    start_app();
    ShellWindow& main = main_window();
    ASSERT_FALSE(Tray::available());  // bare Xvfb has no tray: closing minimises
    main.close();
    ASSERT_TRUE(wait_until([&] { return main.isMinimized(); }, 5s));
    EXPECT_EQ(shell_->window("main"), &main);
    ASSERT_NE(shell_->tray(), nullptr);
    shell_->tray()->open_action().trigger();
    EXPECT_TRUE(wait_until([&] { return !main.isMinimized() && main.isVisible(); }, 5s));

    // A session window closes; its session's end is the handlers' business
    // (there is none here) and must not hold the window.
    ASSERT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 3, title: 't'})")["ok"].toBool());
    ShellWindow* session = ready_window("session-3");
    ASSERT_NE(session, nullptr);
    session->close();
    EXPECT_TRUE(wait_until([&] { return shell_->window("session-3") == nullptr; }, 5s));
    // The page keeps working after it.
    EXPECT_TRUE(await_js(main, "probe.invoke('session_open_window', {session: 3, title: 't'})")["ok"].toBool());
    EXPECT_NE(ready_window("session-3"), nullptr);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
