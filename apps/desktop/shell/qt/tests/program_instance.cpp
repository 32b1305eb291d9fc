/*
 * Starts helper servers and program instances as child processes and reads back what tests need
 * from their output and pages. A server counts as started once its output has a line matching a
 * given pattern, whose captured groups become its address, key or URL. An instance takes the
 * rendezvous server's address and key, gets its own display and folders, and is launched last,
 * when everything it depends on exists. Its pages are then reached over the debugging port, with
 * the child's output pumped during the waits.
 */
#include "program_instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>

#include <cstdlib>
#include <regex>

#include "qt_harness.h"
#include "shell/settings_file.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// The command line that runs `program` inside `netns` (as it stands without).
std::vector<std::string> in_netns(const std::string& netns, const std::string& program,
                                  std::vector<std::string> args) {
    // The program comes first in either form, so the result is never empty and `spawn` can take
    // its front as the executable.
    if (netns.empty()) {
        args.insert(args.begin(), program);
        return args;
    }
    args.insert(args.begin(), {"/usr/bin/ip", "netns", "exec", netns, program});
    return args;
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& command, const EnvChanges& env) {
    return std::make_unique<Child>(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                                   env);
}

}  // namespace

std::unique_ptr<ServerProgram> ServerProgram::start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::string& listening, std::string* why) {
    // On a failed start this object goes out of scope and takes its child with it.
    auto server = std::unique_ptr<ServerProgram>(new ServerProgram);
    server->child_ = std::make_unique<Child>(program, args, EnvChanges{});
    // The leading group makes the match begin at a line start. The closing newline keeps a
    // half-received line from matching, where `\d+` would accept a port cut short.
    const std::regex line("(^|\n)" + listening + "\n");
    std::smatch m;
    const bool up = server->child_->pump_until(
        [&](const Outcome& o) { return std::regex_search(o.out, m, line); }, std::chrono::seconds(20));
    if (!up) {
        *why = program + " did not start: " + server->output();
        return nullptr;
    }
    // Group 0 is the whole match and group 1 the line start, so the caller's own groups begin at
    // 2. `m` only points into the searched output, so they are copied before anything pumps again.
    for (std::size_t i = 2; i < m.size(); ++i) server->groups_.push_back(m[i]);
    return server;
}

bool ServerProgram::wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    // The search covers all output so far, so a line that has already arrived matches at once.
    // `line` is a regular expression: literal dots or brackets need escaping.
    const std::regex whole("(^|\n)" + line + "\n");
    return child_->pump_until([&](const Outcome& o) { return std::regex_search(o.out, whole); }, limit);
}

std::string ServerProgram::output() {
    child_->pump();
    return child_->outcome().out + child_->outcome().err;
}

std::unique_ptr<RendezvousProgram> RendezvousProgram::start(const std::string& program, std::string* why,
                                                            const std::string& listen, const std::string& netns) {
    auto server = std::unique_ptr<RendezvousProgram>(new RendezvousProgram);
    const auto command = in_netns(netns, program, {"--listen", listen});
    // The two groups, in this order, are what `address()` and `key()` return.
    server->server_ = ServerProgram::start(command.front(), {command.begin() + 1, command.end()},
                                           R"(listening (\S+:\d+) ([0-9a-f]{64}))", why);
    return server->server_ ? std::move(server) : nullptr;
}

std::unique_ptr<AccountServiceProgram> AccountServiceProgram::start(const std::string& program,
                                                                    const std::vector<std::string>& accounts,
                                                                    std::string* why) {
    // Port 0 lets the system pick a free port; the one chosen is read from the listening line.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    for (const auto& a : accounts) args.insert(args.end(), {"--account", a});
    auto service = std::unique_ptr<AccountServiceProgram>(new AccountServiceProgram);
    service->server_ = ServerProgram::start(program, args, R"(listening (http://127\.0\.0\.1:\d+))", why);
    return service->server_ ? std::move(service) : nullptr;
}

std::unique_ptr<ProgramInstance> ProgramInstance::start(const std::string& program, const std::string& name,
                                                        const std::filesystem::path& root,
                                                        const RendezvousProgram& server, std::string* why,
                                                        const InstanceOptions& options) {
    auto p = std::unique_ptr<ProgramInstance>(new ProgramInstance);
    p->name_ = name;
    p->xvfb_ = testsupport::XvfbServer::start(options.screen, why);
    if (!p->xvfb_) return nullptr;
    const auto home = root / name;
    p->data_dir_ = home / "data";
    std::filesystem::create_directories(p->data_dir_);
    if (options.api_url) {
        // A settings file replaces the defaults whole, the server's included.
        Settings s;
        s.rendezvous_addr = server.address();
        s.rendezvous_key_hex = server.key();
        s.api_url = options.api_url;
        if (auto written = write_settings_file(p->data_dir_ / "settings.json", s); !written) {
            *why = "settings.json: " + written.error();
            return nullptr;
        }
    }
    // Chosen before the environment is built, since the program is told the port there and the
    // forward needs it too.
    p->debug_port_ = free_debugging_port();
    EnvChanges env = {
        {"DISPLAY", p->xvfb_->display()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "share").string()},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"KESTAVON_DATA_DIR", p->data_dir_.string()},
        {"KESTAVON_RENDEZVOUS", server.address()},
        {"KESTAVON_RENDEZVOUS_KEY", server.key()},
        {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(p->debug_port_)},
        {"SPDLOG_LEVEL", std::nullopt},
        // The switches this process's own set-up added stay here: each
        // program, this build's or another one's (a benchmark's "before"),
        // adds the ones it chooses for itself.
        {"QTWEBENGINE_CHROMIUM_FLAGS", test_web_engine_switches()},
    };
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = no_session_bus();
    // Applied last, so a test's values win over those above. `debug_port_` does not follow an
    // override of the debugging address.
    for (const auto& [k, v] : options.env) env[k] = v;
    if (!options.netns.empty()) {
        std::string why_not;
        // A network namespace has its own loopback, so the test cannot connect to the program's
        // port directly.
        p->debug_forward_ = testsupport::NetnsTcpForward::start(options.netns, p->debug_port_, why_not);
        if (!p->debug_forward_) {
            *why = "debugging port: " + why_not;
            return nullptr;
        }
    }
    p->child_ = spawn(in_netns(options.netns, program, {}), env);
    return p;
}

ProgramInstance::~ProgramInstance() {
    // The page goes first because its callback pumps `child_`. The display and forward are members
    // and outlive this body, so they are still there while the program finishes. `child_` is null
    // if `start` gave up early.
    main_page_.reset();
    if (child_) child_->finish();
}

DevToolsPage* ProgramInstance::main_page(std::chrono::milliseconds limit) {
    if (!main_page_) {
        main_page_ =
            DevToolsPage::attach(debug_port_, "kestavon://app/index.html", limit, [this] { pump(); });
        // `limit` applies to attaching and again to this wait, so a call can take about twice as
        // long. A page without its device card is dropped, and the next call attaches anew.
        if (main_page_ && !main_page_->wait_for("document.querySelector('[data-testid=device-card]')", limit))
            main_page_.reset();
    }
    return main_page_.get();
}

QString ProgramInstance::registered_id(std::chrono::milliseconds limit) {
    // This uses `main_page`'s own default limit; `limit` here covers only the wait for the digits.
    DevToolsPage* page = main_page();
    if (!page) return {};
    const QString card = "document.querySelector('[data-testid=device-card]').innerText";
    // `\s*` accepts the groups with or without spacing: "123 456 789" gives "123456789".
    if (!page->wait_for("/\\d{3}\\s*\\d{3}\\s*\\d{3}/.test(" + card + ")", limit)) return {};
    auto text = page->evaluate(card);
    if (!text) return {};
    auto m = QRegularExpression("(\\d{3})\\s*(\\d{3})\\s*(\\d{3})").match(text->toString());
    return m.hasMatch() ? m.captured(1) + m.captured(2) + m.captured(3) : QString();
}

QString ProgramInstance::fingerprint() {
    DevToolsPage* page = main_page();
    if (!page) return {};
    auto card = page->evaluate("document.querySelector('[data-testid=device-card]').innerText");
    if (!card) return {};
    // Takes the first unbroken run of characters on the line after the label: "FINGERPRINT", then
    // "ab12 cd" gives "ab12". Case is ignored because `innerText` reflects CSS upper-casing. There
    // is no wait for the text to appear.
    auto m = QRegularExpression("Fingerprint\\s*\\n\\s*(\\S+)", QRegularExpression::CaseInsensitiveOption)
                 .match(card->toString());
    return m.hasMatch() ? m.captured(1) : QString();
}

std::unique_ptr<DevToolsPage> ProgramInstance::session_page(std::uint64_t session,
                                                            std::chrono::milliseconds limit) {
    // The caller owns the page, but its callback holds `this`, so the instance must outlive it.
    return DevToolsPage::attach(debug_port_, QString("?session=%1").arg(session), limit, [this] { pump(); });
}

std::unique_ptr<DevToolsPage> ProgramInstance::session_page(std::chrono::milliseconds limit) {
    return DevToolsPage::attach(debug_port_, "?session=", limit, [this] { pump(); });
}

std::string ProgramInstance::output() {
    pump();
    const auto& o = child_->outcome();
    // The tail says most; the web engine's start-up dump is long.
    auto tail = [](const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; };
    // Each stream is cut separately: of 10000 characters the last 6000 stay.
    return "--- " + name_ + " stdout:\n" + tail(o.out) + "\n--- " + name_ + " stderr:\n" + tail(o.err);
}

}  // namespace kestavon::desktop::qt::testkit
