#pragma once
// Small pieces the benchmarks share: driving a coroutine to its end from the
// benchmark's own thread, the process's resident memory, a value at a
// fraction of a sample and a comma-separated argument.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// The value at fraction `p` (0 the smallest, 1 the largest) of `v`; T{} for
// an empty sample.
template <class T>
T at_fraction(std::vector<T> v, double p) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// The non-empty items of a comma-separated list.
inline std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace kestavon::bench
