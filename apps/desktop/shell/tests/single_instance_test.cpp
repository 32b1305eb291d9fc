#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/virtual_clock.h"
#include "test_env.h"

extern char** environ;

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A program of the machine's, its standard output read by the test.
class Process {
public:
    explicit Process(std::vector<std::string> argv) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Process() {
        kill();
        ::close(out_);
    }
    // The output up to its end, or up to the first line holding `wanted`.
    std::string read_until(const std::string& wanted) {
        std::string got;
        char buf[256];
        while (got.find(wanted) == std::string::npos) {
            pollfd p = {out_, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) break;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// util-linux's flock holding the lock file itself (-F: the command it runs
// holds the descriptor), as another program would.
std::unique_ptr<Process> outside_holder(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir / "instance");
    ::chmod((data_dir / "instance").c_str(), 0700);
    auto p = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/flock", "-n", "-F", (data_dir / "instance" / "lock").string(),
                                 "/bin/sh", "-c", "echo held; exec sleep 600"});
    EXPECT_NE(p->read_until("held\n").find("held"), std::string::npos);
    return p;
}

bool held_elsewhere(const rt::Result<InstanceLock, InstanceLockError>& r) {
    return !r && r.error().kind == InstanceLockError::Kind::Held;
}

// Waits for a request on the holder's socket and takes it.
int take_requests(const InstanceLock& lock) {
    pollfd p = {lock.request_socket(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return 0;
    return accept_show_requests(lock.request_socket());
}

TEST(SingleInstance, OneHolderPerDataDirectoryUntilItLetsGo) {
    TempDir dir;
    auto first = take_instance_lock(dir.path());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_GE(first->request_socket(), 0) << first->request_socket_problem();
    EXPECT_EQ(read_file(dir.path() / "instance" / "lock"), std::to_string(::getpid()) + "\n");
    struct stat st = {};
    ASSERT_EQ(::stat((dir.path() / "instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second take, from this process too, finds it held.
    EXPECT_TRUE(held_elsewhere(take_instance_lock(dir.path())));
    { InstanceLock gone = std::move(first).value(); }
    auto again = take_instance_lock(dir.path());
    EXPECT_TRUE(again) << again.error().text;
}

TEST(SingleInstance, AHolderKilledOutrightLeavesNothingThatKeepsTheNextOut) {
    TempDir dir;
    auto holder = outside_holder(dir.path());
    EXPECT_TRUE(held_elsewhere(take_instance_lock(dir.path())));
    // No one answers on a socket that is not there.
    EXPECT_EQ(ask_running_instance_to_show(dir.path(), 5s), ShowAnswer::NoAnswer);
    holder->kill();

    // The socket of an earlier holder that died stays behind, and the next
    // holder listens in its place.
    {
        auto earlier = take_instance_lock(dir.path());
        ASSERT_TRUE(earlier) << earlier.error().text;
    }
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "instance" / "socket"));
    auto next = take_instance_lock(dir.path());
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_GE(next->request_socket(), 0) << next->request_socket_problem();
    auto asked =
        std::async(std::launch::async, [&] { return ask_running_instance_to_show(dir.path(), 30s); });
    EXPECT_EQ(take_requests(*next), 1);
    EXPECT_EQ(asked.get(), ShowAnswer::Taken);
}

TEST(SingleInstance, AHolderThatTakesNoRequestIsNoAnswerWithinTheLimit) {
    TempDir dir;
    auto held = take_instance_lock(dir.path());
    ASSERT_TRUE(held);
    EXPECT_EQ(ask_running_instance_to_show(dir.path(), 200ms), ShowAnswer::NoAnswer);
    // The request waited all the same; the holder takes it when it gets to it.
    EXPECT_EQ(accept_show_requests(held->request_socket()), 1);
    EXPECT_EQ(accept_show_requests(held->request_socket()), 0);
}

// Another local user can neither reach the folder nor, where it was opened
// up, be taken for the user: the owner's request beside the stranger's is
// the one taken.
TEST(SingleInstance, AnotherUsersRequestIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto held = take_instance_lock(dir.path());
    ASSERT_TRUE(held);
    const std::string socket = (dir.path() / "instance" / "socket").string();
    const std::string stranger =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "    s.connect(sys.argv[1])\n"
        "except OSError as e:\n"
        "    print('refused', e.errno, flush=True); sys.exit(0)\n"
        "print('connected', flush=True)\n"
        "print('answer', repr(s.recv(16)), flush=True)\n";
    auto as_stranger = [&] {
        return std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/python3", "-c", stranger, socket});
    };
    {
        auto p = as_stranger();
        EXPECT_NE(p->read_until("\n").find("refused"), std::string::npos) << "the folder is the user's alone";
    }
    // Opened up by hand: the stranger gets through to the socket.
    ::chmod((dir.path() / "instance").c_str(), 0755);
    ::chmod(socket.c_str(), 0777);
    auto p = as_stranger();
    ASSERT_NE(p->read_until("connected\n").find("connected"), std::string::npos);
    auto asked =
        std::async(std::launch::async, [&] { return ask_running_instance_to_show(dir.path(), 30s); });
    // Both wait in the queue (the stranger's first); only the owner's is
    // taken, in the round that finds it or the next.
    int taken = 0;
    for (int round = 0; round < 2 && taken == 0; ++round) taken += take_requests(*held);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(p->read_until("answer").find("answer b'ok"), std::string::npos);
    EXPECT_EQ(asked.get(), ShowAnswer::Taken);
}

TEST(SingleInstance, AFolderThatIsNotTheUsersOwnIsRefused) {
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path& instance);
        bool needs_root;
    } cases[] = {
        {"a file", [](const std::filesystem::path& p) { write_file(p, "x"); }, false},
        {"a link to a folder",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directories(p.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink(p.parent_path() / "elsewhere", p);
         },
         false},
        {"another user's folder",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directories(p);
             ::chmod(p.c_str(), 0700);
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir dir;
        c.prepare(dir.path() / "instance");
        auto taken = take_instance_lock(dir.path());
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().kind, InstanceLockError::Kind::Unusable);
        EXPECT_TRUE(taken.error().text.starts_with((dir.path() / "instance").string() + ": "))
            << taken.error().text;
        EXPECT_EQ(ask_running_instance_to_show(dir.path(), 1s), ShowAnswer::NoAnswer);
    }
    // The user's own folder that others may enter is closed to them.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "instance");
    ::chmod((dir.path() / "instance").c_str(), 0755);
    auto taken = take_instance_lock(dir.path());
    ASSERT_TRUE(taken) << taken.error().text;
    struct stat st = {};
    ASSERT_EQ(::stat((dir.path() / "instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The installed copy waits for the copy that installed it; time is the
// test's own.
TEST(SingleInstance, ATakeOverWaitsForTheHolderToEndUpToItsLimit) {
    TempDir dir;
    auto holder = outside_holder(dir.path());
    rt::VirtualClock clock;
    int pauses = 0;
    auto ends_at_third = [&](rt::Clock::duration pause) {
        clock.advance(pause);
        if (++pauses == 3) holder->kill();
    };
    {
        auto taken = take_instance_lock_waiting(dir.path(), 1s, 50ms, clock, ends_at_third);
        EXPECT_TRUE(taken) << (taken ? "" : taken.error().text);
        EXPECT_EQ(pauses, 3);
    }

    holder = outside_holder(dir.path());
    pauses = 0;
    auto never_ends = [&](rt::Clock::duration pause) {
        clock.advance(pause);
        ++pauses;
    };
    EXPECT_TRUE(held_elsewhere(take_instance_lock_waiting(dir.path(), 1s, 50ms, clock, never_ends)));
    EXPECT_EQ(pauses, 20);
}

}  // namespace
}  // namespace kestavon::desktop
