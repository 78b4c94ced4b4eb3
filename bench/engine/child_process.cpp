/*
 * Starts, waits for and stops the benchmark's helper processes and reads a process's CPU time from
 * /proc. startChild builds its argument and environment arrays and opens the output descriptors
 * before fork, so between fork and exec the child calls only async-signal-safe functions. The
 * returned pid is then reaped with waitChild or stopChild, and the output files it wrote can be
 * read back with fileTail.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kReapPoll = std::chrono::milliseconds(5);

}  // namespace

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses, which may hold blanks:
    // state is the first, utime the 12th, stime the 13th.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        throw BenchError("unreadable /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Stops once stime is read or the text runs out; both stay 0 if the fields are missing.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            utime = std::stoull(field);
        else if (i == 13)
            stime = std::stoull(field);
    }
    // The counts are clock ticks: 250 ticks at 100 per second is 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t startChild(const std::vector<std::string>& argv, const fs::path& stdoutFile, const fs::path& stderrFile,
                 const fs::path& workDir, const std::vector<std::string>* environment,
                 const std::vector<ResourceLimit>& limits)
{
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args = argv;
    // The copies keep the char pointers valid through fork and exec.
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (environment) {
        envStrings = *environment;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const std::string folder = workDir.string();
    // All three are close-on-exec; dup2 onto 0, 1 and 2 clears that flag on the copies, so only
    // the standard streams reach the program.
    const int outFd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool sharedOutput = stderrFile == stdoutFile;
    const int errFd = sharedOutput ? outFd : open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto closeAll = [&] {
        // With one shared file errFd is outFd, so it is closed only once.
        for (int fd : {outFd, sharedOutput ? -1 : errFd, nullFd})
            if (fd >= 0)
                close(fd);
    };
    if (outFd < 0 || errFd < 0 || nullFd < 0) {
        // errno is kept across the closes so the thrown message names the open that failed.
        const int e = errno;
        closeAll();
        errno = e;
        throwErrno("output files for " + args.front());
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The death signal is set first; if the parent died before that, getppid differs and the
        // child ends instead of running on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(nullFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        bool limited = true;
        for (const ResourceLimit& l : limits) {
            // Soft and hard limit get the same value; any failing setrlimit keeps the program from
            // running.
            const rlimit value {l.value, l.value};
            limited = limited && setrlimit(l.resource, &value) == 0;
        }
        if (limited && (folder.empty() || chdir(folder.c_str()) == 0)) {
            // argp[0] is taken as the path: execv and execve do not search PATH.
            if (environment)
                execve(argp[0], argp.data(), envp.data());
            else
                execv(argp[0], argp.data());
        }
        // Reached only when a limit, chdir or exec failed; the child exits with 127.
        static const char failed[] = "benchmark: could not set the limits, enter the working folder or run the program\n";
        [[maybe_unused]] auto ignored = write(STDERR_FILENO, failed, sizeof failed - 1);
        _exit(127);
    }
    const int forkErrno = errno;
    // The parent's copies of the descriptors are closed whether or not fork worked; the child
    // holds its own.
    closeAll();
    if (pid < 0) {
        errno = forkErrno;
        throwErrno("fork");
    }
    return pid;
}

int waitChild(pid_t pid, const std::string& what)
{
    int status = 0;
    // Retried when a signal interrupts the wait; any other error throws.
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            throwErrno("wait for " + what);
    }
    return status;
}

void stopChild(pid_t pid)
{
    int status = 0;
    // Non-zero means the child was already reaped here or is not our child; either way nothing is
    // left to stop.
    if (waitpid(pid, &status, WNOHANG) != 0)
        return;
    kill(pid, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() + kStopGrace;
    // Polled every 5 ms for up to 3 s before SIGKILL.
    while (std::chrono::steady_clock::now() < giveUp) {
        if (waitpid(pid, &status, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(kReapPoll);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::string fileTail(const fs::path& file, std::size_t maxBytes)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    if (text.size() > maxBytes)
        text = "..." + text.substr(text.size() - maxBytes);
    return text;
}

}  // namespace bench
