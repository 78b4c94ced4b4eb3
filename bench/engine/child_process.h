// Helper programs the benchmark starts (nginx, the curl command): start,
// wait, stop, and the CPU time a process has used.
#pragma once

#include "bench_support.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// User + system time of all threads of `pid` so far, in seconds.
double processCpuSeconds(pid_t pid);

// A limit of setrlimit(2), soft and hard alike.
struct ResourceLimit {
    int resource = 0;  // RLIMIT_NOFILE, RLIMIT_AS, ...
    rlim_t value = 0;
};

// Starts `argv` with stdin from /dev/null and stdout and stderr into the
// given files (one file may take both). The child dies with the benchmark
// (parent-death signal). A non-empty `workDir` is the child's working folder;
// `environment`, where given, replaces the benchmark's own; `limits` are set
// in the child before it runs the program.
pid_t startChild(const std::vector<std::string>& argv, const fs::path& stdoutFile, const fs::path& stderrFile,
                 const fs::path& workDir = {}, const std::vector<std::string>* environment = nullptr,
                 const std::vector<ResourceLimit>& limits = {});

// Waits for the child and returns its wait status. The run's watchdog bounds
// the wait; the child dies with the benchmark.
int waitChild(pid_t pid, const std::string& what);

// SIGTERM, a short grace, then SIGKILL; reaps the child.
void stopChild(pid_t pid);

// The file's text, at most `maxBytes` of its end.
std::string fileTail(const fs::path& file, std::size_t maxBytes = 2000);

}  // namespace bench
