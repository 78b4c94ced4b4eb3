/*
 * Starts the engine under test as a child process and reads its counters from /proc by pid. The
 * constructor builds the child's environment, starts it with startChild and publishes the pid in
 * the static current_ so a signal handler can find it. running() reaps without blocking and keeps
 * the wait status that exitDescription() decodes. The /proc readers only make sense before the
 * child is reaped. stop(), also run by the destructor, asks with SIGTERM, then forces with
 * SIGKILL.
 */
#include "engine_process.h"

#include "child_process.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

std::atomic<pid_t> EngineProcess::current_{0};

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kReapPoll = std::chrono::milliseconds(20);

// A descriptor closed on every way out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Returns the number after the first line that starts with "key:". For "VmRSS:   1234 kB", stoull
// skips the spaces and stops at " kB", giving 1234. A file that cannot be opened reads as empty,
// so it throws like a missing key.
std::uint64_t fieldValue(const fs::path& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Requiring ':' right after the key stops a key from matching a longer field name that
        // begins with it.
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1));
    }
    throw BenchError("no " + key + " in " + file.string());
}

}  // namespace

bool portIsFree(std::uint16_t port, std::string& why)
{
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        throwErrno("socket");
    // Same reuse rule a listener uses: connections in TIME_WAIT do not count,
    // a live listener does.
    const int one = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port counts as free only if both bind and listen succeed; errno then comes from
    // whichever call failed.
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s.fd, 1) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

void enterOwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        throwErrno("own network namespace (unshare; needs root)");
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        throwErrno("socket");
    ifreq ifr {};
    // Copying at most IFNAMSIZ-1 bytes leaves the last byte of the zeroed ifr_name as the
    // terminator.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP and IFF_RUNNING leaves the other
    // flags as they were.
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0)
        throwErrno("read flags of lo");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0)
        throwErrno("bring lo up");
}

EngineProcess::EngineProcess(const fs::path& binary, const fs::path& workDir, const fs::path& tmpDir,
                             const fs::path& logFile, const EngineSettings& settings)
    : logFile_(logFile)
{
    if (access(binary.c_str(), X_OK) != 0)
        throwErrno("engine program " + binary.string());

    // The benchmark's environment, but for the names the run sets itself.
    std::vector<std::string> environment {"TMPDIR=" + tmpDir.string()};
    environment.insert(environment.end(), settings.environment.begin(), settings.environment.end());
    // Frozen copy, so the test below only checks the run's own names and not inherited entries
    // added to environment.
    const std::vector<std::string> ours = environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const bool set = std::any_of(ours.begin(), ours.end(), [&](const std::string& own) {
            // Compares the prefix up to and including '='. "TMPDIR=/t" hides an inherited
            // "TMPDIR=/x" but not "TMPDIRS=y".
            return entry.starts_with(std::string_view(own).substr(0, own.find('=') + 1));
        });
        if (!set)
            environment.emplace_back(entry);
    }
    // Absolute: the child changes its working folder before it runs the program.
    pid_ = startChild({fs::absolute(binary).string(), "abcdef", "./wdoc"}, logFile, logFile, workDir, &environment,
                      settings.limits);
    current_ = pid_;
}

EngineProcess::~EngineProcess()
{
    stop();
}

bool EngineProcess::running()
{
    if (reaped_)
        return false;
    // Returns 0 while the child lives. On -1 reaped_ stays false, so the child still counts as
    // running.
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        current_ = 0;
    }
    return !reaped_;
}

std::string EngineProcess::exitDescription() const
{
    if (!reaped_)
        return "still running";
    if (WIFEXITED(status_))
        return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return std::string("killed by signal ") + strsignal(WTERMSIG(status_));
    // Reached only for a status that is neither a normal exit nor a signal death.
    return "ended";
}

ProcessMemory EngineProcess::memory() const
{
    const fs::path status = "/proc/" + std::to_string(pid_) + "/status";
    ProcessMemory m;
    m.peakKiB = fieldValue(status, "VmHWM");
    m.residentKiB = fieldValue(status, "VmRSS");
    return m;
}

ProcessIo EngineProcess::io() const
{
    const fs::path io = "/proc/" + std::to_string(pid_) + "/io";
    ProcessIo c;
    c.writeBytes = fieldValue(io, "write_bytes");
    c.cancelledWriteBytes = fieldValue(io, "cancelled_write_bytes");
    c.writeCallBytes = fieldValue(io, "wchar");
    return c;
}

double EngineProcess::cpuSeconds() const
{
    return processCpuSeconds(pid_);
}

std::size_t EngineProcess::descriptors() const
{
    std::error_code ec;
    fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
    if (ec)
        return 0;
    // After the child is gone the directory cannot be opened, and the method reports 0.
    return static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

bool EngineProcess::resetPeakMemory() const
{
    std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
    // Writing 5 to clear_refs is the kernel's request to reset the peak resident size.
    out << "5\n";
    out.flush();
    return static_cast<bool>(out);
}

void EngineProcess::stop()
{
    if (!running())
        return;
    kill(pid_, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() + kStopGrace;
    // running() reaps here, so a child that exits within the grace period ends the loop early.
    while (running() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(kReapPoll);
    if (running()) {
        kill(pid_, SIGKILL);
        // After SIGKILL a blocking wait collects the status.
        if (waitpid(pid_, &status_, 0) == pid_)
            reaped_ = true;
    }
    // Cleared even if the final wait failed, so the signal handler never targets this pid again.
    current_ = 0;
}

std::string EngineProcess::logTail(std::size_t maxBytes) const
{
    return fileTail(logFile_, maxBytes);
}

}  // namespace bench
