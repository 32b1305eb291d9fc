/*
 * Answers questions about a process and its descendants from /proc, read anew on each call with
 * nothing kept in between. The tree functions take one snapshot of the process table, pick out the
 * root and its descendants, and then add up or list their figures. CPU time is cumulative, so
 * callers subtract two readings; a process that ends in between drops out of the second. A root
 * that no longer exists gives an empty tree and zeros, not an error.
 */
#include "process_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestavon::bench {
namespace {

struct Stat {
    pid_t pid = 0, ppid = 0;
    std::string name;
    double cpu_ms = 0;
};

std::vector<Stat> all_processes() {
    std::vector<Stat> out;
    // The kernel counts CPU time in ticks: at 100 ticks a second, 250 ticks are 2500 ms.
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        // A process can end between the listing and this read; it is then left out.
        if (!std::getline(in, line)) continue;
        // A name may itself hold spaces and brackets, so it runs from the first '(' to the last
        // ')', and the fields are split after that.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0;
        rest >> state >> ppid;
        // Nine fields lie between the parent's ID and utime.
        for (int k = 0; k < 9; ++k) rest >> skip;
        rest >> utime >> stime;
        out.push_back({pid_t(std::atol(name.c_str())), pid_t(ppid), line.substr(open + 1, close - open - 1),
                       double(utime + stime) * 1000.0 / tick});
    }
    return out;
}

std::vector<Stat> tree_of(pid_t root) {
    const auto all = all_processes();
    std::vector<Stat> tree;
    for (const auto& s : all)
        if (s.pid == root) tree.push_back(s);
    // The tree grows while it is walked, so children added here are searched for their own
    // children in turn. An index is needed because push_back can invalidate iterators.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& s : all)
            if (s.ppid == tree[i].pid) tree.push_back(s);
    return tree;
}

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Skips lines without a number in second place, such as the address range at the top.
        if (!(fields >> key >> kb)) continue;
        if (key == "Rss:") m.rss_mb = double(kb) / 1024.0;
        if (key == "Pss:") m.pss_mb = double(kb) / 1024.0;
    }
    return m;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out;
    for (const auto& s : tree_of(root)) out.push_back(s.pid);
    return out;
}

double tree_cpu_ms(pid_t root) {
    double total = 0;
    for (const auto& s : tree_of(root)) total += s.cpu_ms;
    return total;
}

Memory tree_memory(pid_t root) {
    Memory total;
    for (const auto& s : tree_of(root)) {
        const Memory m = memory_of(s.pid);
        total.rss_mb += m.rss_mb;
        // PSS divides shared pages among their users, so its sum is meaningful; the RSS sum counts
        // a shared page once per process.
        total.pss_mb += m.pss_mb;
    }
    return total;
}

std::vector<std::string> tree_memory_lines(pid_t root) {
    std::vector<std::string> lines;
    for (const auto& s : tree_of(root)) {
        const Memory m = memory_of(s.pid);
        char line[160];
        std::snprintf(line, sizeof line, "%7d %-16s RSS %7.1f MB  PSS %7.1f MB", int(s.pid), s.name.c_str(),
                      m.rss_mb, m.pss_mb);
        lines.emplace_back(line);
    }
    return lines;
}

pid_t child_named(pid_t parent, const std::string& name) {
    for (const auto& s : all_processes())
        if (s.ppid == parent && s.name == name) return s.pid;
    return -1;
}

double load_average() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank: for 100 values, p = 0.99 gives 98.51, hence index 98.
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace kestavon::bench
