// EngineStop: ends this user's running engine, nothing else.
//
//   EngineStop <engine file name> c
//
// A process counts as the engine when it belongs to the calling user and its
// executable is the file <data folder>/Velmora/<engine file name>, where the
// data folder is $XDG_DATA_HOME, else ~/.local/share. Processes are matched by
// the executable the kernel ran (/proc/<pid>/exe), never by their name or
// command line, which any program can choose.
//
// Exit status: 0 when at least one engine was ended, 1 when none was running,
// 2 for bad parameters, 3 when an engine survived or could not be signalled.

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Called through syscall(): this C library's header declares them without C linkage.
int pidfd_open(pid_t pid, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

enum ExitStatus { Ended = 0, NoneRunning = 1, BadParameters = 2, NotEnded = 3 };

// The engine gets this long to finish on SIGTERM before it is killed.
constexpr std::chrono::milliseconds kTermGrace{2000};
constexpr std::chrono::milliseconds kKillGrace{1000};

fs::path dataFolder()
{
    // Relative values are invalid by the XDG rules and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "/";
    }
    return fs::path(home) / ".local" / "share";
}

// The name must be a bare file name, so that the parameter cannot point the
// tool at another folder.
bool isBareFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// /proc/<pid>/exe holds the resolved path, so the expected one is resolved too.
std::string engineFile(const std::string& name)
{
    std::error_code ec;
    const fs::path file = dataFolder() / "Velmora" / name;
    const fs::path resolved = fs::weakly_canonical(file, ec);
    return (ec ? file.lexically_normal() : resolved).string();
}

std::string executableOf(pid_t pid)
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.string();
}

bool ownedByUs(pid_t pid)
{
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
}

// A running process whose file was replaced or removed shows " (deleted)".
bool runsFile(pid_t pid, const std::string& file)
{
    if (!ownedByUs(pid))
        return false;
    const std::string exe = executableOf(pid);
    return exe == file || exe == file + " (deleted)";
}

std::vector<pid_t> findEngines(const std::string& file)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != getpid() && runsFile(pid, file))
            found.push_back(pid);
    }
    return found;
}

struct Engine {
    pid_t pid;
    int pidfd;
    bool ended = false;
};

// Waits until every engine has exited or the time is up. A pidfd becomes
// readable when its process exits, reaped or not.
void waitForExit(std::vector<Engine>& engines, std::chrono::milliseconds grace)
{
    const Clock::time_point deadline = Clock::now() + grace;
    for (;;) {
        std::vector<pollfd> waiting;
        for (const Engine& e : engines)
            if (!e.ended)
                waiting.push_back({e.pidfd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (waiting.empty() || left.count() <= 0)
            return;
        if (poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            return;
        for (const pollfd& p : waiting)
            if (p.revents & POLLIN)
                for (Engine& e : engines)
                    if (e.pidfd == p.fd)
                        e.ended = true;
    }
}

void signalRemaining(std::vector<Engine>& engines, int sig)
{
    for (const Engine& e : engines)
        if (!e.ended)
            pidfd_send_signal(e.pidfd, sig);
}

int usage()
{
    std::cerr << "usage: EngineStop <engine file name> c\n";
    return BadParameters;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 || std::string_view(argv[2]) != "c" || !isBareFileName(argv[1]))
        return usage();

    const std::string file = engineFile(argv[1]);
    std::vector<Engine> engines;
    bool failed = false;
    for (pid_t pid : findEngines(file)) {
        const int pidfd = pidfd_open(pid, 0);
        if (pidfd < 0) {
            failed = failed || errno != ESRCH; // ESRCH: it ended by itself
            continue;
        }
        // The pid may have been reused between the scan and the open; the
        // pidfd pins the process, so checking again now is final.
        if (!runsFile(pid, file)) {
            close(pidfd);
            continue;
        }
        engines.push_back({pid, pidfd});
    }
    if (engines.empty())
        return failed ? NotEnded : NoneRunning;

    signalRemaining(engines, SIGTERM);
    waitForExit(engines, kTermGrace);
    signalRemaining(engines, SIGKILL);
    waitForExit(engines, kKillGrace);

    for (const Engine& e : engines) {
        if (!e.ended) {
            std::cerr << "EngineStop: process " << e.pid << " did not end\n";
            failed = true;
        }
        close(e.pidfd);
    }
    return failed ? NotEnded : Ended;
}
