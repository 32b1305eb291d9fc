#pragma once
// What the Qt shell's tests share: one Xvfb and one QApplication per test
// program, a fresh shell with the test pages and the stand-in handlers per
// test, and ways to wait for and drive the pages.

#include <gtest/gtest.h>

#include <QtCore/QJsonValue>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shell/qt/qt_shell.h"
#include "shell/qt/shell_window.h"
#include "shell/qt/tests/test_events.h"
#include "runtime/runtime.h"

namespace kestavon::desktop::context {
const AssetSet& test_page_assets();
}

namespace kestavon::desktop::qt::testkit {

using namespace std::chrono_literals;

// A D-Bus session address that fails at once, for tests without a session bus.
const std::string& no_session_bus();

// The web-engine switches a test's process and the programs it starts begin
// with (fake camera and microphone, the machine's GL switches), before each
// program adds the ones it chooses for itself.
std::string test_web_engine_switches();

// Starts Xvfb and the QApplication once per program. Returns the reason
// when the display cannot be had.
std::optional<std::string> start_qt_once();

// Spins the event loop until pred() holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s);

// Runs script in the page and returns its value (a JSON-able value).
QJsonValue js(ShellWindow& w, const QString& script, std::chrono::milliseconds limit = 10s);
// Waits until the expression is truthy in the page.
bool wait_js(ShellWindow& w, const QString& expression, std::chrono::milliseconds limit = 15s);
// Runs an expression that yields a promise; {"ok": bool, "v": value}, or null on time-out.
QJsonValue await_js(ShellWindow& w, const QString& promise_expression, std::chrono::milliseconds limit = 15s);

// Records the addresses handed to the desktop's URL handler for a scheme.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(const QString& scheme);
    ~UrlCatcher() override;
    std::vector<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.push_back(url); }

private:
    QString scheme_;
};

// A session window as the session window command builds it: title with the
// en dash, its sizes, the page in session mode.
void expect_session_window(ShellWindow& w, int session, const QString& title);

// Reloads the page and waits for the new one's bridge.
bool reload(ShellWindow& w);

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The shell, started, with its main window's page connected to the bridge.
    void start_shell(TestEvents::Options options = {}, Timings timings = {});
    // The shell, started with the handlers make_events returns (they must
    // outlive the shell); the setup hook is the caller's.
    void start_shell_with(const std::function<ShellEvents&(QtShell&)>& make_events, Timings timings = {});
    ShellWindow& main_window();
    // Waits for the window and its page's bridge.
    ShellWindow* ready_window(const std::string& label);

    std::filesystem::path data_dir_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::unique_ptr<QtShell> shell_;
    std::unique_ptr<TestEvents> events_;
};

}  // namespace kestavon::desktop::qt::testkit
