#pragma once
// CPU time a thread has used so far, for benchmarks that run each side of a
// connection on a thread of its own.

#include <pthread.h>

#include <ctime>
#include <thread>

namespace kestavon::testsupport {

inline double thread_cpu_seconds(std::thread& thread) {
    clockid_t id;
    pthread_getcpuclockid(thread.native_handle(), &id);
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kestavon::testsupport
