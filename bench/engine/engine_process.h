// The engine under test as a child process: start in a scratch working
// folder, its memory and disk counters from /proc, and its stop.
#pragma once

#include "bench_support.h"
#include "child_process.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// True when nothing listens on `port` on any local address.
bool portIsFree(std::uint16_t port, std::string& why);

// Moves this process into a network namespace of its own with only `lo`, up.
// Call before any thread starts; needs root (CAP_SYS_ADMIN).
void enterOwnNetworkNamespace();

struct ProcessMemory {
    std::uint64_t peakKiB = 0;     // VmHWM
    std::uint64_t residentKiB = 0; // VmRSS
};

// Counters of /proc/<pid>/io. write_bytes is charged when the process dirties
// page-cache pages; cancelled_write_bytes when dirty pages are dropped unwritten
// (a file truncated or deleted before writeback).
struct ProcessIo {
    std::uint64_t writeBytes = 0;
    std::uint64_t cancelledWriteBytes = 0;
    std::uint64_t writeCallBytes = 0;  // wchar: bytes passed to write-like calls, sockets included
};

// What a run sets for the engine beyond the desktop program's start.
struct EngineSettings {
    std::vector<std::string> environment;  // "NAME=value", added to the benchmark's own
    std::vector<ResourceLimit> limits;
};

class EngineProcess {
public:
    // Starts `binary` with the arguments the desktop program passes (a page
    // code and "./wdoc"), working folder `workDir`, TMPDIR `tmpDir`, both
    // output streams into `logFile`. The child dies with the benchmark.
    EngineProcess(const fs::path& binary, const fs::path& workDir, const fs::path& tmpDir, const fs::path& logFile,
                  const EngineSettings& settings = {});
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    std::string exitDescription() const;  // how it ended, once not running

    ProcessMemory memory() const;
    ProcessIo io() const;
    double cpuSeconds() const;  // user + system time of all its threads so far
    std::size_t descriptors() const;  // open now
    // Sets VmHWM back to the current VmRSS; false when the kernel refuses.
    bool resetPeakMemory() const;

    void stop();
    std::string logTail(std::size_t maxBytes = 2000) const;

    // The running engine's pid for a signal handler, 0 when none.
    static pid_t currentPid() { return current_.load(); }

private:
    fs::path logFile_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    static std::atomic<pid_t> current_;
};

}  // namespace bench
