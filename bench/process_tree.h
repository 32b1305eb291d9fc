#pragma once
// What a program with the processes it started costs: CPU time and memory of
// a process and all its descendants (the desktop program's web engine runs
// in processes of its own, forked below it), read from /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestavon::bench {

// The process and its descendants alive now, the root first.
std::vector<pid_t> process_tree(pid_t root);

// User and system CPU time of the tree's processes alive now, in ms. Time
// of descendants that already ended is not counted.
double tree_cpu_ms(pid_t root);

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
};

// Resident and proportional set size of the tree, from each process's
// smaps_rollup (PSS shares the pages the processes hold together).
Memory tree_memory(pid_t root);

// One line per process of the tree: pid, name, RSS and PSS in MB.
std::vector<std::string> tree_memory_lines(pid_t root);

// The first child of `parent` whose name (comm) is `name`, or -1.
pid_t child_named(pid_t parent, const std::string& name);

double load_average();

double percentile(std::vector<double> values, double p);

}  // namespace kestavon::bench
