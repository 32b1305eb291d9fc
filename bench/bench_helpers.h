#pragma once
// Small pieces the benchmarks share: driving a coroutine to its end from the
// benchmark's own thread, and the process's resident memory.

#include <unistd.h>

#include <fstream>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace kestavon::bench {

// Runs `a` on `rt` and returns its value; an exception it ends with is
// rethrown here.
template <class T>
T block(rt::Runtime& rt, asio::awaitable<T> a) {
    auto r = rt.block_on([&a]() -> asio::awaitable<T> { return std::move(a); });
    if (!r) r.error().rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The process's resident memory in KiB.
inline long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace kestavon::bench
