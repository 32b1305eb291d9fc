#include "shell/qt/tests/qt_harness.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>

#include <cstdlib>
#include <memory>
#include <random>

#include "shell/qt/asset_scheme.h"
#include "shell/qt/web_profile.h"
#include "support/remote/xvfb_server.h"

namespace kestavon::desktop::qt::testkit {

const std::string& no_session_bus() {
    static const std::string address = "unix:path=/nonexistent/kestavon-tests-have-no-session-bus";
    return address;
}

std::string test_web_engine_switches() {
    std::string switches = "--use-fake-device-for-media-stream";
    if (const char* gl = std::getenv("KESTAVON_TEST_GL_FLAGS"); gl && *gl) switches += std::string(" ") + gl;
    return switches;
}

std::optional<std::string> start_qt_once() {
    static std::unique_ptr<testsupport::XvfbServer> xvfb;
    static std::unique_ptr<QApplication> app;
    static std::optional<std::string> failure;
    if (app || failure) return failure;
    std::string why;
    xvfb = testsupport::XvfbServer::start("1920x1080x24", &why);
    if (!xvfb) return failure = why;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    // Without a session bus, Qt's accessibility bridge would wait on D-Bus's
    // autolaunch inside the first window's layout, at times for minutes; an
    // address that fails at once keeps the tests (and the programs they
    // start, which inherit it) off it.
    setenv("DBUS_SESSION_BUS_ADDRESS", no_session_bus().c_str(), 0);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Camera and microphone are fake devices; the permission answer stays ours.
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", test_web_engine_switches().c_str(), 1);
    auto environment = prepare_web_engine_environment();
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "kestavon_qt_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    // As the program does; the programs the tests start then inherit no
    // switch that was meant for this process only.
    choose_scene_graph_renderer(std::move(environment));
    app->setQuitOnLastWindowClosed(false);
    // The web engine's threads do not survive the application's destruction
    // at exit: leave with the tests' verdict before any static goes.
    std::atexit([] {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    });
    return std::nullopt;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    if (pred()) return true;
    // A real event loop that sleeps between looks, so waiting costs no CPU.
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer t;
    t.start();
    bool held = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if ((held = pred()) || t.elapsed() > limit.count()) loop.quit();
    });
    poll.start(5);
    loop.exec();
    return held;
}

QJsonValue js(ShellWindow& w, const QString& script, std::chrono::milliseconds limit) {
    // Shared with the callback: a page whose process died answers only when
    // it goes, long after this wait gave up.
    struct Answer {
        bool done = false;
        QJsonValue value;
    };
    auto answer = std::make_shared<Answer>();
    QString wrapped = QStringLiteral("JSON.stringify((() => { return (%1); })() ?? null)").arg(script);
    w.page()->runJavaScript(wrapped, [answer](const QVariant& v) {
        auto doc = QJsonDocument::fromJson(QByteArray("[") + v.toString().toUtf8() + "]");
        answer->value = doc.array().isEmpty() ? QJsonValue() : doc.array().at(0);
        answer->done = true;
    });
    wait_until([&] { return answer->done; }, limit);
    return answer->value;
}

bool wait_js(ShellWindow& w, const QString& expression, std::chrono::milliseconds limit) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (js(w, QStringLiteral("!!(%1)").arg(expression)).toBool()) return true;
        if (t.elapsed() > limit.count()) return false;
        wait_until([] { return false; }, 20ms);
    }
}

QJsonValue await_js(ShellWindow& w, const QString& promise_expression, std::chrono::milliseconds limit) {
    static int counter = 0;
    QString slot = QStringLiteral("__await%1").arg(++counter);
    js(w, QStringLiteral("(window.%1 = undefined, Promise.resolve().then(() => %2).then("
                         "v => { window.%1 = {ok: true, v: v ?? null}; }, "
                         "e => { window.%1 = {ok: false, v: (e instanceof Error ? String(e) : e) ?? null}; }), 0)")
              .arg(slot, promise_expression));
    if (!wait_js(w, QStringLiteral("window.%1 !== undefined").arg(slot), limit)) return QJsonValue();
    return js(w, QStringLiteral("window.%1").arg(slot));
}

UrlCatcher::UrlCatcher(const QString& scheme) : scheme_(scheme) {
    QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher() { QDesktopServices::unsetUrlHandler(scheme_); }

bool reload(ShellWindow& w) {
    js(w, "(window.__before_reload = true, location.reload(), 0)");
    return wait_js(w, "!window.__before_reload && window.probe && window.probe.ready");
}

void expect_session_window(ShellWindow& w, int session, const QString& title) {
    EXPECT_EQ(w.windowTitle(), title + QString::fromUtf8(" \xe2\x80\x93 KESTAVON"));
    EXPECT_EQ(w.size(), QSize(1280, 800));
    EXPECT_EQ(w.minimumSize(), QSize(640, 400));
    EXPECT_EQ(w.url(), QUrl(QStringLiteral("kestavon://app/index.html?session=%1").arg(session)));
    EXPECT_EQ(js(w, "document.documentElement.dataset.mode").toString(), "session");
}

void ShellTest::SetUp() {
    if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
    std::random_device rd;
    data_dir_ = std::filesystem::temp_directory_path() / ("kestavon-qt-test-" + std::to_string(rd()));
    std::filesystem::create_directories(data_dir_);
    runtime_ = std::make_unique<rt::Runtime>(rt::RuntimeOptions{2, 1});
}

void ShellTest::TearDown() {
    if (!runtime_) return;
    runtime_->stop();
    runtime_->join();
    runtime_.reset();
    shell_.reset();
    events_.reset();
    // Let the web engine finish tearing the pages down before the next test.
    wait_until([] { return false; }, 50ms);
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
}

void ShellTest::start_shell(TestEvents::Options options, Timings timings) {
    start_shell_with(
        [&](QtShell& shell) -> ShellEvents& {
            events_ = std::make_unique<TestEvents>(shell, runtime_->executor(), options);
            return *events_;
        },
        timings);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(events_->on_ready().ok());
    ASSERT_NE(ready_window("main"), nullptr);
}

void ShellTest::start_shell_with(const std::function<ShellEvents&(QtShell&)>& make_events, Timings timings) {
    QtShellOptions o;
    o.assets = &context::test_page_assets();
    o.data_dir = data_dir_;
    o.timings = timings;
    shell_ = std::make_unique<QtShell>(o);
    auto started = shell_->start(make_events(*shell_));
    ASSERT_TRUE(started.ok()) << started.error();
}

ShellWindow& ShellTest::main_window() { return *shell_->window("main"); }

ShellWindow* ShellTest::ready_window(const std::string& label) {
    ShellWindow* w = nullptr;
    if (!wait_until([&] { return (w = shell_->window(label)) != nullptr; })) return nullptr;
    if (!wait_js(*w, QStringLiteral("window.probe && window.probe.ready"))) return nullptr;
    return w;
}

}  // namespace kestavon::desktop::qt::testkit
