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

#include "child_process.h"
#include "devtools_page.h"
#include "support/xvfb_server.h"

namespace kestavon::desktop::qt::testkit {

// kestavon_rendezvous_server on loopback with a key of its own.
class RendezvousProgram {
public:
    static std::unique_ptr<RendezvousProgram> start(const std::string& program, std::string* why);
    const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
    const std::string& key() const { return key_; }          // 64 hex digits

private:
    std::unique_ptr<Child> child_;
    std::string address_, key_;
};

class ProgramInstance {
public:
    // Starts `program` named `name` with its folders below `root`.
    static std::unique_ptr<ProgramInstance> start(const std::string& program, const std::string& name,
                                                  const std::filesystem::path& root, const RendezvousProgram& server,
                                                  std::string* why);
    ~ProgramInstance();

    // The main window's page, attached on first use; null if it did not load.
    DevToolsPage* main_page(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The page of the session window with this id, once it is open.
    std::unique_ptr<DevToolsPage> session_page(std::uint64_t session, std::chrono::milliseconds limit);
    // Collects the program's output so that it never blocks on a full pipe.
    void pump() { child_->pump(); }
    // What the program wrote, for failure messages.
    std::string output();
    const std::string& name() const { return name_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& display() const { return xvfb_->display(); }

private:
    std::string name_;
    std::filesystem::path data_dir_;
    int debug_port_ = 0;
    std::unique_ptr<testsupport::XvfbServer> xvfb_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<DevToolsPage> main_page_;
};

}  // namespace kestavon::desktop::qt::testkit
