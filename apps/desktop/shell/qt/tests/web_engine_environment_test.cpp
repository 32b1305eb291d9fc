// The environment prepared before the window system connects, against a
// bare Xvfb: one that starts afresh whenever its last client leaves.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "support/remote/xvfb_server.h"
#include "shell/qt/web_profile.h"

namespace kestavon::desktop::qt {
namespace {

// Whether an atom of this name exists on the server: a reset forgets every
// atom a client interned.
bool atom_exists(const std::string& display, const char* name) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const bool exists = XInternAtom(d, name, True) != None;
    XCloseDisplay(d);
    return exists;
}

TEST(WebEngineEnvironmentTest, TheDisplayIsNotLeftToResetBeforeTheWindowSystemConnects) {
    std::string why;
    auto xvfb = testsupport::XvfbServer::start("640x480x24", &why,
                                               testsupport::XvfbServer::Reset::WhenLastClientLeaves);
    if (!xvfb) GTEST_SKIP() << why;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_XCB_GL_INTEGRATION");

    auto environment = prepare_web_engine_environment();
    // Xvfb renders nothing directly: no OpenGL for the windows.
    ASSERT_NE(std::getenv("QT_XCB_GL_INTEGRATION"), nullptr);
    EXPECT_STREQ(std::getenv("QT_XCB_GL_INTEGRATION"), "none");

    // A client that comes and goes, as the window system's first connection
    // does; had the preparation's own connection left already, this one's
    // leaving would reset the server and the next connection would find
    // nothing of it.
    Display* passing = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(passing, nullptr);
    XInternAtom(passing, "KESTAVON_PASSING_CLIENT", False);
    XCloseDisplay(passing);
    EXPECT_TRUE(atom_exists(xvfb->display(), "KESTAVON_PASSING_CLIENT"));
    unsetenv("QT_XCB_GL_INTEGRATION");
}

}  // namespace
}  // namespace kestavon::desktop::qt
