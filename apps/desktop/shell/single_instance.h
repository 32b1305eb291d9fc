#pragma once
// One program per data directory.
//
// The program that runs holds an exclusive flock on the file "lock" in the
// data directory's folder "instance" for its whole life. The kernel lets go
// of it when the process ends, however it ends: a crashed or killed program
// leaves nothing behind that keeps the next start out (the file itself stays
// and means nothing without the lock).
//
// Beside the lock the holder listens on the unix socket "socket" of the same
// folder. A second start on the same directory connects to it: the
// connection is the request to show the main window, answered with "ok\n"
// once the running program took it. Only the user can reach the folder
// (0700, owned by the user, checked before use), and each end also checks
// the other's user id, so no other local user can send the request or
// pose as the running program.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/unique_fd.h"

namespace kestavon::desktop {

struct InstanceLockError {
    enum class Kind {
        // Another process holds the data directory.
        Held,
        // The folder or the lock file cannot be used (not the user's, not a
        // folder, no space, …); `text` says why, in German.
        Unusable,
    };
    Kind kind;
    std::string text;
};

class InstanceLock {
public:
    // The socket that takes the show requests; invalid when it could not be
    // opened (the lock holds all the same). Non-blocking.
    int request_socket() const { return socket_.get(); }
    // Why there is no request socket; empty when there is one.
    const std::string& request_socket_problem() const { return socket_problem_; }

private:
    friend rt::Result<InstanceLock, InstanceLockError> take_instance_lock(
        const std::filesystem::path& data_dir);
    rt::UniqueFd lock_;
    rt::UniqueFd socket_;
    std::string socket_problem_;
};

// Takes the lock of `data_dir` (which must exist) and opens its request
// socket, replacing one a process that has ended left behind. The lock file
// holds the holder's process id, for people.
rt::Result<InstanceLock, InstanceLockError> take_instance_lock(const std::filesystem::path& data_dir);

// take_instance_lock, tried again every `poll` while another process holds
// the lock, until `limit` has passed on `clock`: for a copy that takes over
// from one that is about to end, before any event loop runs. `sleep` blocks
// for a pause (the thread's sleep in the program; a test moves a virtual
// clock instead).
using InstanceSleep = std::function<void(rt::Clock::duration)>;
rt::Result<InstanceLock, InstanceLockError> take_instance_lock_waiting(const std::filesystem::path& data_dir,
                                                                       std::chrono::milliseconds limit,
                                                                       std::chrono::milliseconds poll,
                                                                       const rt::Clock& clock,
                                                                       const InstanceSleep& sleep);

// Takes every request waiting on the holder's socket (at most `most`, so a
// flood cannot hold the caller), answers each from this user and drops any
// other. How many were taken; 0 when none waited.
int accept_show_requests(int request_socket, int most = 16);

enum class ShowAnswer {
    Taken,     // the running program took the request
    NoAnswer,  // nobody answered within the limit (still starting, hanging, or no socket)
};

// Asks the program that holds `data_dir` to show its main window and waits
// up to `limit` for its answer.
ShowAnswer ask_running_instance_to_show(const std::filesystem::path& data_dir,
                                        std::chrono::milliseconds limit);

}  // namespace kestavon::desktop
