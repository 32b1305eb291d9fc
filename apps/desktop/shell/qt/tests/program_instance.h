#pragma once
// Whole programs for the end-to-end tests: the project's test rendezvous
// server, and instances of the real program, each with a display, data and
// home folders of its own, registered at that server, its pages driven over
// the web engine's debugging port.

#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "devtools_page.h"
#include "support/net/netns_tcp_forward.h"
#include "support/remote/xvfb_server.h"

namespace kestavon::desktop::qt::testkit {

// A test server program that names where it listens in its first line.
class ServerProgram {
public:
    // Starts it and waits for its "listening" line; the line's groups of
    // `listening`, none (the reason in `why`) if it did not come.
    static std::unique_ptr<ServerProgram> start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& listening, std::string* why);
    const std::vector<std::string>& groups() const { return groups_; }
    // Waits for a later line that matches the regular expression, whole.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit);
    std::string output();

private:
    std::unique_ptr<Child> child_;
    std::vector<std::string> groups_;
};

// kestavon_rendezvous_server with a key of its own, on loopback, or on
// `listen` inside the network namespace `netns`.
class RendezvousProgram {
public:
    static std::unique_ptr<RendezvousProgram> start(const std::string& program, std::string* why,
                                                    const std::string& listen = "127.0.0.1:0",
                                                    const std::string& netns = {});
    const std::string& address() const { return server_->groups()[0]; }  // "HOST:PORT"
    const std::string& key() const { return server_->groups()[1]; }      // 64 hex digits

private:
    std::unique_ptr<ServerProgram> server_;
};

// kestavon_account_service on loopback with verified accounts of its own.
class AccountServiceProgram {
public:
    static std::unique_ptr<AccountServiceProgram> start(
        const std::string& program, const std::vector<std::string>& accounts_email_password,
        std::string* why);
    const std::string& url() const { return server_->groups()[0]; }  // "http://127.0.0.1:PORT"
    ServerProgram& program() { return *server_; }

private:
    std::unique_ptr<ServerProgram> server_;
};

// What a test sets up for an instance beyond its own folders and the server.
struct InstanceOptions {
    std::optional<std::string> api_url;  // written into settings.json with the server's address and key
    std::string screen = "1280x800x24";
    EnvChanges env;
    // Runs the program inside this network namespace; its debugging port is
    // reached through a forward from the test's own loopback.
    std::string netns;
};

class ProgramInstance {
public:
    // Starts `program` named `name` with its folders below `root`.
    static std::unique_ptr<ProgramInstance> start(const std::string& program, const std::string& name,
                                                  const std::filesystem::path& root,
                                                  const RendezvousProgram& server, std::string* why,
                                                  const InstanceOptions& options = {});
    ~ProgramInstance();

    // The main window's page, attached on first use; null if it did not load.
    DevToolsPage* main_page(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The next main_page() attaches afresh (the page was loaded anew).
    void forget_main_page() { main_page_.reset(); }
    // The nine digits of the device ID the main page shows once the program
    // is registered; empty if it did not show one within the limit.
    QString registered_id(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The fingerprint the main page's device card shows; empty if none.
    QString fingerprint();
    // The page of the session window with this id, once it is open.
    std::unique_ptr<DevToolsPage> session_page(std::uint64_t session, std::chrono::milliseconds limit);
    // The page of the first session window that opens.
    std::unique_ptr<DevToolsPage> session_page(std::chrono::milliseconds limit);
    // Collects the program's output so that it never blocks on a full pipe.
    void pump() { child_->pump(); }
    // What the program wrote, for failure messages.
    std::string output();
    const std::string& name() const { return name_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& display() const { return xvfb_->display(); }
    pid_t pid() const { return child_->pid(); }
    // The web engine's debugging port, on loopback.
    int debug_port() const { return debug_port_; }

private:
    std::string name_;
    std::filesystem::path data_dir_;
    int debug_port_ = 0;
    std::unique_ptr<testsupport::XvfbServer> xvfb_;
    std::unique_ptr<testsupport::NetnsTcpForward> debug_forward_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<DevToolsPage> main_page_;
};

}  // namespace kestavon::desktop::qt::testkit
