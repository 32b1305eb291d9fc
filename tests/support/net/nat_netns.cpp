/*
 * Builds a small routed network out of five namespaces by running the ip, sysctl and nft tools one
 * after another, and deletes it again with the object. Creation first clears leftovers of dead
 * test processes, then adds the namespaces, links them, sets routes and forwarding, and loads the
 * translation rules last. The list of names drives the cleanup: a namespace enters it as soon as
 * it exists, so an early return removes what was built so far. Each step stops the chain on
 * failure and leaves its command and output in why_not.
 */
#include "support/net/nat_netns.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace kestavon::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "kvnat-";
// Tells apart several topologies made by one process; the pid in the name tells processes apart.
std::atomic<int> topology_counter{0};

// Runs argv to its end; feeds `input` on stdin.
bool run(const std::vector<std::string>& argv, std::string& why_not, const std::string& input = "") {
    std::string spawn_error;
    auto child = ChildProcess::spawn(argv, spawn_error);
    if (!child) {
        why_not = spawn_error;
        return false;
    }
    if (!input.empty()) child->write_line(input);
    // Closing stdin gives the child its end of input; nft -f - reads its rules until then.
    child->close_stdin();
    std::string output;
    while (auto line = child->read_line(10s)) output += *line + "\n";
    // No status means the child outlived the limit; it is reported as failed to finish and killed
    // when `child` goes out of scope.
    const auto status = child->wait(10s);
    if (status && *status == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    why_not = "'" + cmd + "' failed" + (status ? " with status " + std::to_string(*status) : " to finish") +
              (output.empty() ? "" : ": " + output);
    return false;
}

bool in_ns(const std::string& ns, std::vector<std::string> argv, std::string& why_not) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(argv, why_not);
}

// Namespaces that a killed earlier test process left behind.
void remove_stale_namespaces() {
    std::error_code ec;
    // With the error_code overload a missing directory gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // Parsing stops at the next dash: kvnat-4711-0-ra yields 4711.
        const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
        // Signal 0 only probes for the process. A namespace is deleted only on ESRCH; success or
        // EPERM means a process with that pid exists, perhaps a test running in parallel.
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string ignored;
        run({"ip", "netns", "del", name}, ignored);
    }
}

std::string router_rules(NatMapping mapping) {
    // Plain masquerade keeps the source port where it can, while fully-random picks a port per
    // connection. Both filter chains drop only new connections from the wan side, so replies to
    // what a host sent still pass, whether meant for the router itself or for the host behind it.
    const std::string masquerade =
        mapping == NatMapping::Symmetric ? "masquerade fully-random" : "masquerade";
    return "table ip nat {\n"
           "  chain post { type nat hook postrouting priority 100; oifname \"wan\" " +
           masquerade +
           "; }\n"
           "}\n"
           "table inet filter {\n"
           "  chain input { type filter hook input priority 0; iifname \"wan\" ct state new drop; }\n"
           "  chain forward_in { type filter hook forward priority 0; iifname \"wan\" ct state new drop; }\n"
           "}\n";
}

// Joins `a` and `b` with a veth pair named `name_a` / `name_b`, addressed.
bool link(const std::string& a, const std::string& name_a, const std::string& cidr_a, const std::string& b,
          const std::string& name_b, const std::string& cidr_b, std::string& why_not) {
    // The peer end is created directly inside `b`, so equal names such as wan or eth0 in different
    // namespaces never meet.
    return run({"ip", "-n", a, "link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", b},
               why_not) &&
           run({"ip", "-n", a, "addr", "add", cidr_a, "dev", name_a}, why_not) &&
           run({"ip", "-n", b, "addr", "add", cidr_b, "dev", name_b}, why_not) &&
           run({"ip", "-n", a, "link", "set", name_a, "up"}, why_not) &&
           run({"ip", "-n", b, "link", "set", name_b, "up"}, why_not);
}

}  // namespace

std::unique_ptr<NatTopology> NatTopology::create(NatMapping a, NatMapping b, std::string& why_not,
                                                 bool& not_permitted) {
    not_permitted = false;
    if (!running_as_root()) {
        why_not = "needs root for network namespaces";
        not_permitted = true;
        return nullptr;
    }
    remove_stale_namespaces();
    std::unique_ptr<NatTopology> t(new NatTopology());
    const std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(topology_counter++) + "-";
    // The order is fixed by the accessors, which index names_: pub is 0, ra and rb are 1 and 2, ha
    // and hb are 3 and 4.
    for (const char* role : {"pub", "ra", "rb", "ha", "hb"}) {
        const std::string name = base + role;
        if (!run({"ip", "netns", "add", name}, why_not)) {
            // Only a failure on the very first namespace counts as not permitted; once one could
            // be made, a later failure is a broken setup.
            not_permitted = t->names_.empty();
            return nullptr;
        }
        // Stored before the loopback step, so the destructor also deletes this namespace if that
        // step fails.
        t->names_.push_back(name);
        if (!run({"ip", "-n", name, "link", "set", "lo", "up"}, why_not)) return nullptr;
    }
    const auto& pub = t->public_ns();
    const bool ok =
        link(pub, "ra", "198.51.100.1/24", t->router_a(), "wan", "198.51.100.2/24", why_not) &&
        link(pub, "rb", "203.0.113.1/24", t->router_b(), "wan", "203.0.113.2/24", why_not) &&
        link(t->router_a(), "lan", "192.168.1.1/24", t->host_a(), "eth0", "192.168.1.2/24", why_not) &&
        link(t->router_b(), "lan", "192.168.2.1/24", t->host_b(), "eth0", "192.168.2.2/24", why_not) &&
        run({"ip", "-n", t->router_a(), "route", "add", "default", "via", "198.51.100.1"}, why_not) &&
        run({"ip", "-n", t->router_b(), "route", "add", "default", "via", "203.0.113.1"}, why_not) &&
        run({"ip", "-n", t->host_a(), "route", "add", "default", "via", "192.168.1.1"}, why_not) &&
        run({"ip", "-n", t->host_b(), "route", "add", "default", "via", "192.168.2.1"}, why_not) &&
        in_ns(pub, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, why_not) &&
        in_ns(t->router_a(), {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, why_not) &&
        in_ns(t->router_b(), {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, why_not) &&
        run({"ip", "netns", "exec", t->router_a(), "nft", "-f", "-"}, why_not, router_rules(a)) &&
        run({"ip", "netns", "exec", t->router_b(), "nft", "-f", "-"}, why_not, router_rules(b));
    if (!ok) return nullptr;
    return t;
}

NatTopology::~NatTopology() {
    for (const auto& name : names_) {
        std::string ignored;
        run({"ip", "netns", "del", name}, ignored);
    }
}

std::unique_ptr<ChildProcess> NatTopology::spawn_in(const std::string& ns,
                                                    const std::vector<std::string>& argv,
                                                    std::string& why_not) const {
    // The child belongs to the caller; the topology keeps no record of it.
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return ChildProcess::spawn(full, why_not);
}

}  // namespace kestavon::testsupport
