// The tray as a desktop's panel drives it over D-Bus (a status-notifier host
// of the test's own on a private session bus): with a tray, closing hides the
// main window, and a click or the menu brings it back.
#include <QtCore/QProcess>
#include <QtWidgets/QSystemTrayIcon>

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tray.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// A session bus for this test program, before any Qt object looks for one.
class SessionBus : public ::testing::Environment {
public:
    // Starts the daemon and reads its address from a pipe. Any failure leaves ready false, so the
    // tray tests skip instead of failing; a failed fork also ends there, as the pipe then closes
    // without a line.
    void SetUp() override {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            // The daemon would otherwise outlive a test program that crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The copy on descriptor 1 loses the close-on-exec flag, so it alone survives the
            // exec.
            dup2(out[1], 1);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            // Reached only if the exec failed; _exit skips the exit handlers and buffers inherited
            // from the parent.
            _exit(127);
        }
        // While the parent held this end open, a daemon that died early would not show as end of
        // file, and the loop would wait out its 5 s.
        close(out[1]);
        std::string address;
        pollfd p{out[0], POLLIN, 0};
        char buf[512];
        // The address may come in pieces; the newline marks it complete.
        while (address.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            address.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (address.find('\n') == std::string::npos) return;
        address.resize(address.find('\n'));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ready = true;
    }
    static inline bool ready = false;
};
// Registered during static initialization, so SetUp runs before the first test. The framework owns
// and deletes the object.
const auto* session_bus = ::testing::AddGlobalTestEnvironment(new SessionBus);

class TrayTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here.
        if (IsSkipped()) return;
        if (!SessionBus::ready) GTEST_SKIP() << "no dbus-daemon for a session bus";
        host_.setProgram(QStringLiteral("/usr/bin/python3"));
        host_.setArguments({QStringLiteral(KESTAVON_TRAY_HOST)});
        host_.start();
        // The panel must be up before the shell starts, so that the shell finds a tray host.
        ASSERT_EQ(answer(), "ready") << host_.readAllStandardError().toStdString();
        TestEvents::Options options;
        // "Beenden" is only counted, which keeps the shell running for the checks after it.
        options.exit_on_quit = false;
        start_shell(options);
        ASSERT_TRUE(Tray::available()) << "the status-notifier host is not seen";
    }
    void TearDown() override {
        // End of input tells the panel to finish; it gets 3 s before the shell is torn down.
        host_.closeWriteChannel();
        host_.waitForFinished(3000);
        ShellTest::TearDown();
    }
    std::string answer() {
        // On a timeout the line read is empty, so the caller's comparison fails instead of the
        // test hanging.
        wait_until([&] { return host_.canReadLine(); }, 10s);
        return host_.readLine().trimmed().toStdString();
    }
    // Sends a command to the panel, retrying while Qt has not registered its icon yet.
    std::string panel(const std::string& command) {
        std::string reply;
        // Only the missing icon is retried, with up to 50 pauses of 100 ms, about 5 s; other
        // replies return at once.
        for (int attempt = 0; attempt < 50; ++attempt) {
            host_.write(QByteArray::fromStdString(command + "\n"));
            reply = answer();
            if (reply != "error no icon registered") break;
            wait_until([] { return false; }, 100ms);
        }
        return reply;
    }

    QProcess host_;
};

TEST_F(TrayTest, ClosingHidesAndTheIconBringsTheWindowBack) {
    ShellWindow& w = main_window();
    EXPECT_EQ(panel("tooltip"), "ok KESTAVON");
    w.close();
    ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }, 5s));
    EXPECT_FALSE(w.isMinimized());
    // The same object is still registered: closing hid the window and did not destroy it, so w
    // stays valid.
    EXPECT_EQ(shell_->window("main"), &w);

    EXPECT_EQ(panel("activate"), "ok");
    EXPECT_TRUE(wait_until([&] { return w.isVisible(); }, 5s));
}

TEST_F(TrayTest, MenuOpensTheWindowAndQuits) {
    ShellWindow& w = main_window();
    shell_->hide("main");
    ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }, 5s));
    EXPECT_EQ(panel("menu KESTAVON öffnen"), "ok");
    EXPECT_TRUE(wait_until([&] { return w.isVisible(); }, 5s));
    // Still zero after opening, so the one quit counted below comes from "Beenden".
    EXPECT_EQ(events_->tray_quits(), 0);
    EXPECT_EQ(panel("menu Beenden"), "ok");
    EXPECT_TRUE(wait_until([&] { return events_->tray_quits() == 1; }, 5s));
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
