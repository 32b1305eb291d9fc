// A page never leaves the app, opens no windows, and has every permission
// request answered.
#include <QtWidgets/QApplication>

#include "shell/qt/tests/qt_harness.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class PagePolicyTest : public ShellTest {};

TEST_F(PagePolicyTest, NavigationAwayIsBlockedWithinTheOriginAllowed) {
    start_shell();
    ShellWindow& w = main_window();
    // Besides foreign schemes and hosts the list has the app's own scheme with another host and
    // with a port, so comparing the scheme alone would not pass.
    const char* away[] = {
        "https://example.com/",
        "http://127.0.0.1:1/",
        "file:///etc/passwd",
        "data:text/html,<p>x</p>",
        "kestavon://other/index.html",
        "kestavon://app:8080/index.html",
        "about:blank",
    };
    for (const char* target : away) {
        js(w, QStringLiteral("(location.href = '%1', 0)").arg(target));
        // The condition is never true, so this simply lets 300 ms pass. Without it the check of
        // the address could succeed before the navigation had begun.
        wait_until([] { return false; }, 300ms);
        EXPECT_TRUE(wait_until([&] { return w.url() == QUrl("kestavon://app/index.html"); }, 5s)) << target;
        // The address alone would not show a page that was torn down, so its script has to answer
        // as well.
        EXPECT_TRUE(wait_js(w, "window.probe && probe.ready")) << target;
    }
    // Frames inside the page are held to the same rule.
    js(w, "(() => { const f = document.createElement('iframe'); f.src = 'data:text/html,<script>parent.__framed=1</script>';"
          " document.body.appendChild(f); return 0; })()");
    wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(js(w, "window.__framed === undefined").toBool());

    // A different query loads the document anew, unlike a change of fragment, so this is a real
    // navigation within the origin. The page shows it by coming up in session mode.
    js(w, "(location.href = 'kestavon://app/index.html?session=9', 0)");
    EXPECT_TRUE(wait_js(w, "document.documentElement.dataset.mode === 'session' && probe.ready"));
}

TEST_F(PagePolicyTest, ThePageOpensNoWindows) {
    start_shell();
    ShellWindow& w = main_window();
    // window.open returns null when no window was made.
    EXPECT_TRUE(js(w, "window.open('kestavon://app/index.html') === null").toBool());
    // A click on a link with target _blank asks for a window without window.open, so it is tried
    // separately.
    js(w, "(() => { const a = document.createElement('a'); a.href = 'kestavon://app/index.html'; a.target = '_blank';"
          " document.body.appendChild(a); a.click(); return 0; })()");
    wait_until([] { return false; }, 500ms);
    int windows = 0;
    // Only shell windows count, as the application may have other top level widgets. The main
    // window is the one expected.
    for (QWidget* top : QApplication::topLevelWidgets()) windows += dynamic_cast<ShellWindow*>(top) != nullptr;
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(w.url(), QUrl("kestavon://app/index.html"));
}

TEST_F(PagePolicyTest, EveryPermissionRequestIsAnswered) {
    start_shell();
    ShellWindow& w = main_window();
    // The video call's camera and microphone (fake devices here).
    auto media = await_js(w, "navigator.mediaDevices.getUserMedia({video: true, audio: true})"
                             ".then(s => s.getTracks().map(t => t.kind).sort().join(','))");
    EXPECT_TRUE(media["ok"].toBool()) << media["v"].toString().toStdString();
    // The kinds are sorted in the script, so the order in which the tracks come does not matter.
    EXPECT_EQ(media["v"].toString(), "audio,video");

    // Each promise turns a refusal into a string, and a wrongful grant gives a string other than
    // the expected one, so it fails the comparison instead of hanging. Code 1 is the geolocation
    // error for permission denied.
    struct Case {
        const char* what;
        const char* promise;
        const char* expected;
    } refused[] = {
        {"screen", "navigator.mediaDevices.getDisplayMedia({video: true}).then(() => 'granted', e => e.name)", "NotAllowedError"},
        {"geolocation", "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('granted'), e => r('code ' + e.code)))", "code 1"},
        {"notifications", "Notification.requestPermission()", "denied"},
        {"pointer lock", "new Promise(r => { document.addEventListener('pointerlockerror', () => r('refused'), {once: true});"
                         " document.addEventListener('pointerlockchange', () => r('granted'), {once: true});"
                         " document.body.requestPointerLock(); })", "refused"},
    };
    for (const auto& c : refused) {
        auto r = await_js(w, c.promise, 10s);
        // A null result after 10 s means the promise never settled. That is a failure of its own:
        // a page waiting on an unanswered request would hang, where a refusal lets it go on.
        ASSERT_FALSE(r.isNull()) << c.what << " left pending";
        EXPECT_EQ(r["v"].toString(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
