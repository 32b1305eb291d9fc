// A hostile controlled device against the real program: the bench's own
// device registers at the test rendezvous server, the program connects to
// it through its page and the device grants at once; then it sends Ring,
// ICE candidates of 60 kB and Stats, round after round, as fast as the
// connection takes them (or at a given rate of messages). The bench samples
// the resident memory of the program with its web-engine processes every
// second, and at the end clicks "Sessions" and then "Trennen" in the main
// window as a user would: how long until the list shows, and until the
// device gets the program's Bye. Prints figures; asserts nothing.
//
//   controller_flood_bench [--seconds N] [--rate MESSAGES_PER_SECOND] [--settle N] [--idle]
//                          [--program PATH]
//
// Without --rate the device sends at line rate; the program may end the
// session on its own then, which the figures say. --settle gives the session
// window and the web engine N seconds (10) before the first sample: a
// viewer's first minute grows on its own. --idle sends nothing, for the
// same figures of a quiet session beside the flood's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/qt/tests/flood_device.h"
#include "shell/qt/tests/program_instance.h"
#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tests/session_steps.h"

namespace {

using namespace kestavon;
using namespace desktop::qt::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double load_average() {
    double l = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
    }
    return l;
}

// Resident memory of `root` and every process below it, in MB, and each
// process's part ("name pid: MB").
double tree_resident_mb(pid_t root, std::string* parts = nullptr) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> rss;
    std::map<pid_t, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream status(e.path() / "status");
        std::string line;
        pid_t pid = std::stoi(name), ppid = 0;
        double kb = 0;
        std::string command;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) command = line.substr(6);
            if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
            if (line.rfind("VmRSS:", 0) == 0) kb = std::stod(line.substr(6));
        }
        parent[pid] = ppid;
        rss[pid] = kb;
        names[pid] = command;
    }
    double total = 0;
    for (const auto& [pid, kb] : rss) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += kb;
                if (parts && kb > 10 * 1024) {
                    char part[128];
                    std::snprintf(part, sizeof part, " %s %d: %.0f MB;", names[pid].c_str(), pid, kb / 1024);
                    *parts += part;
                }
                break;
            }
        }
    }
    return total / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int settle = 10;
    bool idle = false;
    double rate = 0;
    std::string program = KESTAVON_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rate") && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--settle") && i + 1 < argc)
            settle = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--idle"))
            idle = true;
        else if (!std::strcmp(argv[i], "--program") && i + 1 < argc)
            program = argv[++i];
    }
    if (auto why = start_qt_once()) {
        std::fprintf(stderr, "controller_flood_bench: no display: %s\n", why->c_str());
        return 1;
    }
    const auto root = std::filesystem::temp_directory_path() / ("kestavon-flood-" + std::to_string(getpid()));
    std::string why;
    auto server = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why);
    if (!server) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto a = ProgramInstance::start(program, "a", root, *server, &why);
    if (!a) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    // The hostile device.
    auto device = FloodDevice::start(*server, &why);
    if (!device) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const std::uint64_t id = device->id();

    DevToolsPage* page = a->main_page();
    if (!page || a->registered_id().isEmpty()) {
        std::fprintf(stderr, "the program did not register\n%s\n", a->output().c_str());
        return 1;
    }
    const QString digits = QString::number(id);
    if (!page->type_text("input[placeholder=\"123 456 789\"]", digits) ||
        !click_when_still(*page, "Verbinden")) {
        std::fprintf(stderr, "no connect card: %s\n", page->last_error().toStdString().c_str());
        return 1;
    }
    const bool granted_ok = device->wait_granted(std::chrono::seconds(60));
    auto session = granted_ok ? a->session_page(std::chrono::seconds(30)) : nullptr;
    if (!session) {
        std::fprintf(stderr, "no session came up\n%s\n", a->output().c_str());
        return 1;
    }
    // The session window and the web engine settle before the measure.
    for (int i = 0; i < settle; ++i) {
        wait_until([] { return false; }, milliseconds(1000));
        a->pump();
    }
    a->pump();
    std::string parts_before;
    const double before = tree_resident_mb(a->pid(), &parts_before);
    std::printf("load average %.2f; program and web engine %.0f MB before the flood:%s\n", load_average(),
                before, parts_before.c_str());

    if (!idle) device->start_flood(rate);
    double peak = before;
    std::vector<double> samples;
    const auto flood_start = Clock::now();
    std::optional<double> ended_after;
    for (int s = 1; s <= seconds; ++s) {
        wait_until([] { return false; }, milliseconds(1000));
        a->pump();
        const double now = tree_resident_mb(a->pid());
        samples.push_back(now);
        peak = std::max(peak, now);
        if (!ended_after && device->failed())
            ended_after = std::chrono::duration<double>(Clock::now() - flood_start).count();
    }
    std::printf("%s: %llu messages in %d s; resident %.0f MB at the end, peak %.0f MB (+%.0f MB)\n",
                idle       ? "no flood"
                : rate > 0 ? ("flood of " + std::to_string(static_cast<int>(rate)) + " messages/s").c_str()
                           : "flood at line rate",
                static_cast<unsigned long long>(device->sent()), seconds, samples.back(), peak,
                peak - before);
    std::string parts_after;
    (void)tree_resident_mb(a->pid(), &parts_after);
    std::printf("at the end:%s\n", parts_after.c_str());
    std::printf("samples (MB):");
    for (std::size_t i = 0; i < samples.size(); i += std::max<std::size_t>(1, samples.size() / 12))
        std::printf(" %.0f", samples[i]);
    std::printf("\n");
    if (ended_after) {
        std::printf("the program ended the session after %.1f s of the flood; its window shows: %s\n",
                    *ended_after, session->text().left(300).simplified().toStdString().c_str());
    } else {
        // The user goes to the sessions page and disconnects, the flood still running.
        const auto to_list = Clock::now();
        const bool listed = click_when_still(*page, "Sessions", std::chrono::seconds(120)) &&
                            page->wait_for(
                                "[...document.querySelectorAll('button')].some(b => b.innerText.trim() "
                                "=== 'Trennen')",
                                std::chrono::seconds(120));
        const double list_s = std::chrono::duration<double>(Clock::now() - to_list).count();
        const auto click = Clock::now();
        const bool clicked = listed && click_when_still(*page, "Trennen", std::chrono::seconds(120));
        const double click_s = std::chrono::duration<double>(Clock::now() - click).count();
        // The session's end reaches the device as the program's Bye (its
        // connection closes after the grace the device has to close first).
        const bool bye = device->wait_for_bye(std::chrono::seconds(120));
        const double bye_s = std::chrono::duration<double>(Clock::now() - click).count() - click_s;
        std::printf(
            "\"Sessions\" to the list: %s after %.2f s; \"Trennen\" found and clicked in %.2f s, "
            "the program's Bye %s %.2f s after the click\n",
            listed ? "shown" : "NOT shown", list_s, click_s, clicked && bye ? "came" : "did NOT come", bye_s);
    }
    device->stop();
    std::printf("load average %.2f at the end\n", load_average());
    std::fflush(stdout);
    a.reset();
    device.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
