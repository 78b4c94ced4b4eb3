/*
 * Spreads connection groups over forked worker processes and gathers their figures. start forks
 * enough workers to keep each within its raised descriptor limit, gives each a share of every
 * group and one end of a socket pair, and the child runs runWorker, serving its ConnectionSet and
 * answering one-byte commands. refresh sends kReport to every worker and sums the binary reports
 * they write back, read in the same order put wrote them. closeAll sends kClose and reaps the
 * workers. Groups must be added before start, which runs on the first settle() or pump().
 */
#include "load_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace bench {

namespace {

// Descriptors a worker keeps for itself beside its connections.
constexpr rlim_t kWorkerSpare = 256;
// A worker serves its connections this long between checks of its channel, so a report request
// waits about this long at most.
constexpr auto kWorkerPump = std::chrono::milliseconds(20);
constexpr auto kSettlePoll = std::chrono::milliseconds(100);
// The parent sends kReport or kClose; a worker answers kClose with kClosed.
constexpr char kReport = 'r';
constexpr char kClose = 'c';
constexpr char kClosed = 'k';

// Loops because a write may take only part of the data; EINTR retries, and zero or an error
// throws.
void writeAll(int fd, const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwErrno("load worker channel");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A read of zero means the worker closed its end of the channel.
void readAll(int fd, void* data, std::size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw BenchError("a load worker ended unasked");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

// put and take copy raw bytes; both sides are the same program forked from one process.
template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T take(int fd)
{
    T value {};
    readAll(fd, &value, sizeof value);
    return value;
}

// Connections one process may hold: its descriptor limit, raised as far as it goes.
std::size_t connectionsPerWorker()
{
    // The soft limit is raised to the hard one, then read back in case the raise failed.
    // kWorkerSpare is kept back: a limit of 1024 gives 768, and 512 or less gives kWorkerSpare.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur > 2 * kWorkerSpare ? static_cast<std::size_t>(files.rlim_cur - kWorkerSpare) : kWorkerSpare;
}

// A worker's life: serve its connections, answer the parent between rounds.
[[noreturn]] void runWorker(int channel, std::uint16_t port, const std::vector<std::string>& names,
                            const std::vector<std::size_t>& counts,
                            const std::vector<std::vector<const std::string*>>& pieces,
                            const std::vector<GroupOptions>& options)
{
    try {
        ConnectionSet set(port);
        for (std::size_t g = 0; g < names.size(); ++g)
            set.addGroup(names[g], counts[g], pieces[g], options[g]);
        for (;;) {
            set.pump(kWorkerPump);
            pollfd p {channel, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                continue;
            char command = 0;
            // A failed read, such as end of file when the parent's end is closed, is treated as a
            // close command.
            if (read(channel, &command, 1) != 1 || command == kClose) {
                set.closeAll();
                writeAll(channel, &kClosed, 1);
                _exit(0);
            }
            std::string report;
            // Layout: one settled byte, then per group five uint64 values, the last being how many
            // closedAfter doubles follow. refresh reads them back in this order.
            put<std::uint8_t>(report, set.settled() ? 1 : 0);
            for (const ConnectionGroup& g : set.groups()) {
                for (std::uint64_t n : {g.connected, g.sentAll, g.closedByPeer, g.failed, g.closedAfter.size()})
                    put(report, n);
                report.append(reinterpret_cast<const char*>(g.closedAfter.data()), g.closedAfter.size() * sizeof(double));
            }
            writeAll(channel, report.data(), report.size());
        }
    } catch (const std::exception& e) {
        const std::string text = std::string("load worker: ") + e.what() + "\n";
        // Only write and _exit are used, so the forked child runs no exit handlers and flushes no
        // copied stdio buffers; status 2 marks a failure.
        [[maybe_unused]] auto ignored = write(STDERR_FILENO, text.data(), text.size());
        _exit(2);
    }
}

}  // namespace

LoadClient::LoadClient(std::uint16_t port) : port_(port) {}

LoadClient::~LoadClient()
{
    try {
        closeAll();
    } catch (const BenchError&) {
    }
}

void LoadClient::addGroup(std::string name, std::size_t count, std::vector<const std::string*> pieces,
                          GroupOptions options)
{
    // groups_ and plans_ grow together, so index i names the same group in both.
    Group g;
    g.name = name;
    g.count = count;
    groups_.push_back(std::move(g));
    plans_.push_back({std::move(name), count, std::move(pieces), options});
}

bool LoadClient::settle(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    start();
    for (;;) {
        refresh();
        // Tested after each refresh, so even a zero limit yields one report.
        if (settled_ || std::chrono::steady_clock::now() >= end)
            return settled_;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

void LoadClient::pump(std::chrono::milliseconds time)
{
    start();
    std::this_thread::sleep_for(time);
    refresh();
}

void LoadClient::start()
{
    if (started_)
        return;
    started_ = true;
    std::size_t total = 0;
    for (const Plan& p : plans_)
        total += p.count;
    const std::size_t perWorker = connectionsPerWorker();
    // Rounds up: 2000 connections at 768 per worker need 3 workers.
    const std::size_t workers = std::max<std::size_t>(1, (total + perWorker - 1) / perWorker);
    std::vector<std::string> names;
    std::vector<std::vector<const std::string*>> pieces;
    std::vector<GroupOptions> options;
    for (const Plan& p : plans_) {
        names.push_back(p.name);
        pieces.push_back(p.pieces);
        options.push_back(p.options);
    }
    const pid_t parent = getpid();
    for (std::size_t w = 0; w < workers; ++w) {
        std::vector<std::size_t> counts;  // this worker's share of each group
        for (const Plan& p : plans_)
            counts.push_back(p.count / workers + (w < p.count % workers ? 1 : 0));
        int channel[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            throwErrno("socketpair");
        const pid_t pid = fork();
        if (pid < 0)
            throwErrno("fork a load worker");
        if (pid == 0) {
            // The child is killed if the parent dies; the getppid check covers a parent that died
            // before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            close(channel[0]);
            // Dropping the parent's ends of earlier channels lets each worker see end of file when
            // the parent closes its own end.
            for (const Worker& earlier : workers_)
                close(earlier.channel);
            // The pieces pointers stay valid, since the child holds a copy of the parent's memory.
            runWorker(channel[1], port_, names, counts, pieces, options);
        }
        close(channel[1]);
        workers_.push_back({pid, channel[0]});
    }
}

void LoadClient::refresh()
{
    for (Group& g : groups_) {
        g.connected = g.sentAll = g.closedByPeer = g.failed = 0;
        g.closedAfter.clear();
    }
    settled_ = true;
    for (const Worker& w : workers_)
        writeAll(w.channel, &kReport, 1);
    for (const Worker& w : workers_) {
        // take runs before the && so each worker's byte is read even after an earlier worker was
        // unsettled.
        settled_ = take<std::uint8_t>(w.channel) != 0 && settled_;
        for (Group& g : groups_) {
            g.connected += take<std::uint64_t>(w.channel);
            g.sentAll += take<std::uint64_t>(w.channel);
            g.closedByPeer += take<std::uint64_t>(w.channel);
            g.failed += take<std::uint64_t>(w.channel);
            const auto n = take<std::uint64_t>(w.channel);
            const std::size_t at = g.closedAfter.size();
            g.closedAfter.resize(at + n);
            readAll(w.channel, g.closedAfter.data() + at, n * sizeof(double));
        }
    }
}

void LoadClient::closeAll()
{
    for (const Worker& w : workers_)
        writeAll(w.channel, &kClose, 1);
    for (const Worker& w : workers_) {
        char answer = 0;
        // The answer's result is ignored, so a worker that already exited does not keep the others
        // from being closed and reaped by waitpid.
        [[maybe_unused]] auto ignored = read(w.channel, &answer, 1);
        close(w.channel);
        int status = 0;
        waitpid(w.pid, &status, 0);
    }
    workers_.clear();
}

}  // namespace bench
