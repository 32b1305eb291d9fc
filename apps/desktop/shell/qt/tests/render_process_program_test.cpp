// The render process of a real program's pages ended as the out-of-memory
// killer ends it (SIGKILL): the main window's page comes back with the access
// request that was open; a session window, whose page shares that process,
// closes, its session ends at both ends, and a message on the screen says
// why.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <string>

#include "remote_session_fixture.h"
#include "session_steps.h"
#include "support/remote/x11_test_client.h"

namespace kestavon::desktop::qt::testkit {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The web engine's render processes below the program (its zygote starts them).
std::set<pid_t> render_processes(pid_t program) {
    std::set<pid_t> below = {program};
    std::set<pid_t> renderers;
    // Parents come before children only by chance: look until nothing new.
    for (bool grew = true; grew;) {
        grew = false;
        DIR* proc = opendir("/proc");
        if (!proc) return renderers;
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0 || below.count(pid)) continue;
            const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
            const auto close_paren = stat.rfind(')');
            if (close_paren == std::string::npos) continue;
            const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close_paren + 4));
            if (!below.count(parent)) continue;
            below.insert(pid);
            grew = true;
            if (read_text("/proc/" + std::to_string(pid) + "/cmdline").find("--type=renderer") !=
                std::string::npos)
                renderers.insert(pid);
        }
        closedir(proc);
    }
    return renderers;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using RenderProcessProgramTest = RemoteSessionTest;

TEST_F(RenderProcessProgramTest, TheMainPageComesBackWithTheOpenRequestWhichCanStillBeGranted) {
    request_access();
    if (HasFatalFailure()) return;
    const auto killed = render_processes(b_->pid());
    ASSERT_EQ(killed.size(), 1u) << "B shows one page";
    for (pid_t pid : killed) ::kill(pid, SIGKILL);

    b_->forget_main_page();
    DevToolsPage* b = b_->main_page(std::chrono::seconds(60));
    ASSERT_NE(b, nullptr) << b_->output();
    ASSERT_TRUE(b->wait_for(
        QString("document.querySelector('[role=dialog]')?.textContent.includes('%1')").arg(spaced(a_id_)),
        std::chrono::seconds(30)))
        << b->text().toStdString() << b_->output();
    EXPECT_TRUE(render_processes(b_->pid()) != killed);
    answer("Fernsteuerung erlauben");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(a_->session_page(std::chrono::seconds(30))) << a_->output();
    const std::string out = b_->output();
    EXPECT_EQ(count(out, "Anzeige des Fensters main"), 1u) << out;
    EXPECT_EQ(out.find("Benutzer hat abgelehnt"), std::string::npos) << out;
}

TEST_F(RenderProcessProgramTest, ASessionWindowWhosePageDiesEndsItsSessionAtBothEndsAndSaysWhy) {
    ASSERT_NE(a_->main_page(), nullptr);
    const auto main_only = render_processes(a_->pid());
    ASSERT_EQ(main_only.size(), 1u) << "A shows one page";
    std::string why;
    auto window = connect_with_approval(*a_, *b_, &why);
    ASSERT_TRUE(window) << why;
    ASSERT_TRUE(b_->main_page()->wait_for("document.querySelectorAll('tr[data-session]').length === 1",
                                          std::chrono::seconds(20)))
        << session_rows(*b_->main_page());
    // All of our pages are of one origin and share one process: the session
    // window's page dies with the main window's.
    ASSERT_EQ(render_processes(a_->pid()), main_only)
        << "the session window's page shares the main page's process";
    window.reset();
    ::kill(*main_only.begin(), SIGKILL);

    testsupport::TestClient a_screen(a_->display());
    ASSERT_TRUE(a_screen.ok());
    EXPECT_TRUE(
        wait_until([&] { return a_screen.has_window_titled("Session beendet"); }, std::chrono::seconds(30)))
        << a_->output();
    // Ended on B's side as well, and gone from both lists; A's main page came back.
    EXPECT_TRUE(b_->main_page()->wait_for("document.querySelectorAll('tr[data-session]').length === 0",
                                          std::chrono::seconds(30)))
        << session_rows(*b_->main_page()) << b_->output();
    a_->forget_main_page();
    DevToolsPage* a = a_->main_page(std::chrono::seconds(60));
    ASSERT_NE(a, nullptr) << a_->output();
    EXPECT_TRUE(
        a->wait_for("document.querySelectorAll('tr[data-session]').length === 0 && "
                    "document.body.innerText.length > 0",
                    std::chrono::seconds(30)))
        << session_rows(*a);
    const std::string out = a_->output();
    EXPECT_EQ(count(out, "Anzeige des Fensters session-"), 1u) << out;
    EXPECT_EQ(count(out, "Anzeige des Fensters main"), 1u) << out;
    EXPECT_NE(out.find("die Session wird beendet"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
