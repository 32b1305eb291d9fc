// The real frontend bundle in the Qt shell: it loads under its policy, talks
// over the bridge and draws.
#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QScreen>

#include "shell/qt/tests/qt_harness.h"

namespace kestavon::desktop::context {
// Declared by hand instead of included: name, namespace and return type must match the definition,
// or the test does not link.
const AssetSet& frontend_assets();
}

namespace kestavon::desktop::qt::testkit {
namespace {

class FrontendBundleTest : public ShellTest {};

TEST_F(FrontendBundleTest, MainWindowRendersTheAppUnderItsPolicy) {
    QtShellOptions o;
    o.assets = &context::frontend_assets();
    o.data_dir = data_dir_;
    shell_ = std::make_unique<QtShell>(o);
    events_ = std::make_unique<TestEvents>(*shell_, runtime_->executor(), TestEvents::Options{});
    ASSERT_TRUE(shell_->start(*events_).ok());
    ShellWindow& w = main_window();
    ASSERT_TRUE(wait_js(w, "document.getElementById('root') && document.getElementById('root').children.length > 0", 20s))
        << "the bundle did not render";
    EXPECT_EQ(js(w, "document.documentElement.getAttribute('data-theme')").toString(), "dark");
    // A policy in a meta element governs only what follows it, so it has to be the first or second
    // element of the head.
    EXPECT_TRUE(js(w, "document.head.firstElementChild.outerHTML.includes('Content-Security-Policy') ||"
                      " document.head.children[1].outerHTML.includes('Content-Security-Policy')").toBool());

    QImage shot;
    ASSERT_TRUE(wait_until([&] {
        shot = w.screen()->grabWindow(w.winId()).toImage();
        if (shot.isNull()) return false;
        // A pixel near the bottom right corner stands for the background. Every 16th pixel each
        // way is compared with it, so 1280 by 800 gives 80 * 50 = 4000 samples. A window of one
        // colour counts 0 and is grabbed again until the time is up.
        QColor ground = shot.pixelColor(shot.width() - 2, shot.height() - 2);
        int differing = 0;
        for (int y = 0; y < shot.height(); y += 16)
            for (int x = 0; x < shot.width(); x += 16) differing += shot.pixelColor(x, y) != ground;
        return differing > 50;
    }, 20s)) << "nothing drawn";
    // QImage::save creates no directories, so the path has to exist first. The picture saved is
    // the grab that passed the count.
    QDir().mkpath(QStringLiteral(KESTAVON_TEST_ARTEFACTS));
    shot.save(QStringLiteral(KESTAVON_TEST_ARTEFACTS "/frontend-main-window.png"));
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
