#pragma once
// Test harness for real mDNS: network namespaces of the test's own, each with
// a private /run holding its own system D-Bus and avahi daemon, so nothing is
// ever multicast on the host's interfaces; and child processes with line-based
// pipes that run inside such a namespace. Needs root; callers skip otherwise.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestavon::testsupport {

bool running_as_root();

// A child process; stdin and stdout are pipes, stderr is inherited. Killed
// when the object goes, and when the test process dies.
class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, std::string& why_not);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool write_line(const std::string& line);
    // The next line without its newline; none at end of output or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void close_stdin();
    // Exit status once the process has ended within `limit`, else none.
    std::optional<int> wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffered_;
    bool reaped_ = false;
};

class MdnsNetns {
public:
    // A new namespace with its loopback up and nothing running in it yet.
    static std::unique_ptr<MdnsNetns> create(std::string& why_not);
    // Kills whatever runs inside, deletes the namespace and its files.
    ~MdnsNetns();
    MdnsNetns(const MdnsNetns&) = delete;
    MdnsNetns& operator=(const MdnsNetns&) = delete;

    // Starts dbus-daemon --system and avahi-daemon inside, and waits until
    // avahi runs (bounded).
    bool start_daemons(std::string& why_not);

    // Ends avahi-daemon inside as a restart does (SIGTERM: it withdraws its
    // records first) and waits until it is gone; then starts it again and
    // waits until it runs. The system bus stays up throughout.
    bool stop_avahi(std::string& why_not);
    bool start_avahi(std::string& why_not);

    const std::string& name() const { return name_; }
    // The private system bus, reachable from outside the namespace's /run.
    const std::string& bus_address() const { return bus_address_; }

    // Runs argv inside the namespace with DBUS_SYSTEM_BUS_ADDRESS set to the
    // private bus.
    std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, std::string& why_not) const;
    // Runs argv to its end (bounded) and returns what it printed.
    std::optional<std::string> run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit) const;

private:
    MdnsNetns() = default;
    bool daemon_command(const std::string& command, const std::string& answer, std::string& why_not);
    std::string name_;
    std::string dir_;  // private temporary directory (avahi configuration)
    std::string bus_address_;
    std::unique_ptr<ChildProcess> supervisor_;
};

// Joins two namespaces by a veth pair; `cidr_a` / `cidr_b` are IPv4
// addresses with prefix for each end.
bool link_netns(const MdnsNetns& a, const std::string& cidr_a, const MdnsNetns& b, const std::string& cidr_b,
                std::string& why_not);

}  // namespace kestavon::testsupport
