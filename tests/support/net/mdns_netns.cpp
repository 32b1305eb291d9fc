/*
 * Runs child processes over a pair of line-based pipes and builds on them network namespaces with
 * an mDNS daemon and message bus of their own. create() makes the namespace and a scratch
 * directory, then start_daemons() launches a supervisor shell inside it and waits for its "ready"
 * line. After that, the same shell takes commands to stop and restart Avahi, and spawn() and run()
 * start programs that find the private bus through their environment. Failures come back as a
 * false or empty result, mostly with a reason in why_not, and the destructors kill, reap and
 * delete what was set up.
 */
#include "support/net/mdns_netns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestavon::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps names apart within one process; the pid in the name keeps them apart between processes.
std::atomic<int> namespace_counter{0};

// Success means exit status 0. The output is read and thrown away so that a talkative command
// can't block on a full pipe. The 10 s limit applies to each line and then again to the exit; a
// command still running after that is killed when child goes out of scope.
bool command_ok(const std::vector<std::string>& argv, std::string& why_not) {
    std::string spawn_error;
    auto child = ChildProcess::spawn(argv, spawn_error);
    if (!child) {
        why_not = spawn_error;
        return false;
    }
    child->close_stdin();
    while (child->read_line(10s)) {
    }
    const auto status = child->wait(10s);
    if (status && *status == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    why_not = "'" + cmd + "' failed" + (status ? " with status " + std::to_string(*status) : " to finish");
    return false;
}

// Namespaces that an earlier test process left behind when it was killed.
void remove_stale_namespaces() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kvmdns-", 0) != 0) continue;
        // The offset 7 skips "kvmdns-", and strtol stops at the next dash: "kvmdns-4321-0" gives
        // 4321.
        const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
        // Signal 0 only probes. Just ESRCH proves that the owner is gone; another error, such as
        // EPERM, means that the process exists and its namespace must stay.
        if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        std::string ignored;
        command_ok({"ip", "netns", "del", name}, ignored);
    }
}

// start_daemons() fills in %HOST% and relies on finding it: without the placeholder, replace()
// would throw on npos.
const char* kAvahiConf = R"([server]
host-name=%HOST%
use-ipv4=yes
use-ipv6=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// Runs as process 1 of a PID namespace of its own: when it is killed, so is
// every daemon it started.
const char* kSupervisorScript = R"(
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork >"$1/dbus.log" 2>&1
avahi-daemon --no-chroot --no-rlimits -f "$1/avahi.conf" -D >"$1/avahi.log" 2>&1
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
      2>/dev/null | grep -q 'int32 2'; do
  i=$((i+1))
  if [ $i -gt 300 ]; then echo failed; exit 1; fi
  sleep 0.05
done
echo ready
# Then commands, one a line, until the test closes the pipe.
while read -r cmd; do
  case "$cmd" in
    stop-avahi)
      pid=$(cat /run/avahi-daemon/pid)
      kill "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
      rm -f /run/avahi-daemon/pid
      echo stopped
      ;;
    start-avahi)
      avahi-daemon --no-chroot --no-rlimits -f "$1/avahi.conf" -D >>"$1/avahi.log" 2>&1
      i=0
      until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
            2>/dev/null | grep -q 'int32 2'; do
        i=$((i+1))
        if [ $i -gt 300 ]; then break; fi
        sleep 0.05
      done
      echo ready
      ;;
  esac
done
)";

}  // namespace

bool running_as_root() {
    return geteuid() == 0;
}

// A null result covers only failures up to fork(). A program that can't be executed still yields a
// child, which exits with 127, so the caller learns of it through wait() or an early end of
// output. Standard error is inherited, not captured.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  std::string& why_not) {
    int in[2];
    int out[2];
    // A socket for stdin, so that writing to a dead child fails instead of raising SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        why_not = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        why_not = std::string("pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    // Built before fork(), since allocating memory in the child of a multithreaded process could
    // hang on a lock that another thread held.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        why_not = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return nullptr;
    }
    if (pid == 0) {
        // The kernel sends this signal when the thread that forked ends, so spawn from a thread
        // that outlives the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would ever come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(126);
        // The copies made by dup2() lose close-on-exec, so they survive execvp() while the
        // original descriptors close.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with out[1] still open here,
    // read_line() would never see end of file.
    close(in[0]);
    close(out[1]);
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->in_fd_ = in[1];
    child->out_fd_ = out[0];
    return child;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (out_fd_ >= 0) close(out_fd_);
    // Once wait() has reaped the child, its pid may belong to another process, so it must not be
    // signalled again.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Loops because send() may take only part of the data. True means the kernel accepted the line,
// not that the child has read it.
bool ChildProcess::write_line(const std::string& line) {
    if (in_fd_ < 0) return false;
    const std::string data = line + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(in_fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A line already buffered is returned even when the limit is zero. No value means timeout, end of
// output or a read error alike, and a last piece of text without a newline is not delivered but
// stays in buffered_.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_stdin() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

// Polls every 5 ms, checking before it looks at the deadline, so a zero limit still reaps a child
// that has already exited. Death by a signal is reported the way a shell does it: SIGKILL, 9,
// gives 137. The status can be had once; a later call finds no child and returns nothing.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::unique_ptr<MdnsNetns> MdnsNetns::create(std::string& why_not) {
    if (!running_as_root()) {
        why_not = "needs root for network namespaces";
        return nullptr;
    }
    remove_stale_namespaces();
    std::unique_ptr<MdnsNetns> ns(new MdnsNetns());
    char dir[] = "/tmp/kvmdns-XXXXXX";
    if (!mkdtemp(dir)) {
        why_not = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    // dir_ and name_ are each set only once the thing exists, so on an early return the destructor
    // removes exactly what was made.
    ns->dir_ = dir;
    const std::string name = "kvmdns-" + std::to_string(getpid()) + "-" + std::to_string(namespace_counter++);
    if (!command_ok({"ip", "netns", "add", name}, why_not)) return nullptr;
    ns->name_ = name;
    // A new network namespace starts with its loopback interface down.
    if (!command_ok({"ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"}, why_not)) return nullptr;
    return ns;
}

MdnsNetns::~MdnsNetns() {
    supervisor_.reset();  // process 1 of the daemons' PID namespace: they all go with it
    if (!name_.empty()) {
        std::string ignored;
        command_ok({"ip", "netns", "del", name_}, ignored);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool MdnsNetns::start_daemons(std::string& why_not) {
    std::string conf = kAvahiConf;
    // Drops the 7 characters of "kvmdns-": the namespace "kvmdns-4321-0" gets the host name
    // "kv4321-0", distinct for each namespace.
    conf.replace(conf.find("%HOST%"), 6, "kv" + name_.substr(7));
    std::ofstream(dir_ + "/avahi.conf") << conf;
    // ip replaces itself with unshare, which enters the new mount namespace before forking the
    // shell. The pid held here is therefore unshare's, and it sees the same /run as the daemons.
    // With --kill-child, killing it takes the shell down too.
    supervisor_ =
        ChildProcess::spawn({"ip", "netns", "exec", name_, "unshare", "--mount", "--uts", "--pid", "--fork",
                             "--kill-child", "--mount-proc", "sh", "-c", kSupervisorScript, "sh", dir_},
                            why_not);
    if (!supervisor_) return false;
    // The script gives up after 300 pauses of 0.05 s, about 15 s, so its "failed" normally arrives
    // within these 20 s.
    const auto line = supervisor_->read_line(20s);
    if (!line || *line != "ready") {
        why_not = "dbus-daemon/avahi-daemon did not come up in " + name_ + " (logs in " + dir_ + ")";
        return false;
    }
    // The bus socket lives in the supervisor's private /run; its root is
    // reachable from here through /proc.
    bus_address_ =
        "unix:path=/proc/" + std::to_string(supervisor_->pid()) + "/root/run/dbus/system_bus_socket";
    return true;
}

// Commands and answers are matched by order alone, one line each, so a command must be answered
// before the next is sent.
bool MdnsNetns::daemon_command(const std::string& command, const std::string& answer, std::string& why_not) {
    if (!supervisor_) {
        why_not = "the daemons were never started";
        return false;
    }
    if (!supervisor_->write_line(command)) {
        why_not = "the supervisor of " + name_ + " is gone";
        return false;
    }
    const auto line = supervisor_->read_line(20s);
    if (!line || *line != answer) {
        why_not =
            command + " in " + name_ + " answered " + (line ? *line : "nothing") + " (logs in " + dir_ + ")";
        return false;
    }
    return true;
}

bool MdnsNetns::stop_avahi(std::string& why_not) {
    return daemon_command("stop-avahi", "stopped", why_not);
}

bool MdnsNetns::start_avahi(std::string& why_not) {
    return daemon_command("start-avahi", "ready", why_not);
}

// The bus address is set by env inside the namespace, so start_daemons() must have succeeded first
// for the program to reach the bus.
std::unique_ptr<ChildProcess> MdnsNetns::spawn(const std::vector<std::string>& argv,
                                               std::string& why_not) const {
    std::vector<std::string> full = {"ip",  "netns", "exec",
                                     name_, "env",   "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_};
    full.insert(full.end(), argv.begin(), argv.end());
    return ChildProcess::spawn(full, why_not);
}

// One deadline covers both output and exit: with a limit of 5 s and 4 s spent reading, 1 s remains
// for the exit. The exit status is not looked at, so output of a failed program is returned as
// well, but a program that overruns loses its output and is killed.
std::optional<std::string> MdnsNetns::run(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit) const {
    std::string why_not;
    auto child = spawn(argv, why_not);
    if (!child) return std::nullopt;
    child->close_stdin();
    const auto deadline = Clock::now() + limit;
    std::string out;
    while (auto line = child->read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        out += *line + "\n";
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!child->wait(std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
    return out;
}

// The pair is created with its far end already in b, so neither interface appears in the caller's
// namespace. The chain stops at the first failure and leaves the earlier steps in place until a
// namespace is deleted. As the names are fixed, a namespace can be the a side of only one link at
// a time, and likewise the b side.
bool link_netns(const MdnsNetns& a, const std::string& cidr_a, const MdnsNetns& b, const std::string& cidr_b,
                std::string& why_not) {
    return command_ok({"ip", "netns", "exec", a.name(), "ip", "link", "add", "kv0", "type", "veth", "peer",
                       "name", "kv1", "netns", b.name()},
                      why_not) &&
           command_ok({"ip", "netns", "exec", a.name(), "ip", "addr", "add", cidr_a, "dev", "kv0"},
                      why_not) &&
           command_ok({"ip", "netns", "exec", b.name(), "ip", "addr", "add", cidr_b, "dev", "kv1"},
                      why_not) &&
           command_ok({"ip", "netns", "exec", a.name(), "ip", "link", "set", "kv0", "up"}, why_not) &&
           command_ok({"ip", "netns", "exec", b.name(), "ip", "link", "set", "kv1", "up"}, why_not);
}

}  // namespace kestavon::testsupport
