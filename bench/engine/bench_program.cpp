/*
 * Helpers the engine benchmarks share around their measurements: where the program lives, parsing
 * a positive option value, a watchdog that kills the engine and ends the process once the time
 * limit passes or an interrupt arrives, the engine's folder tree, and polling until the engine
 * answers its status URL. armWatchdog formats its message once, and from then on only the signal
 * handler can stop a stuck run. waitForEngine leans on the EngineProcess, HttpClient and Deadline
 * the caller made.
 */
#include "bench_program.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace bench {

namespace {

constexpr auto kEngineStartPoll = std::chrono::milliseconds(50);
constexpr int kWatchdogSlackSeconds = 60;

// Made before the watchdog is armed: a signal handler may only write it.
char watchdogMessage[160];

// Runs as the handler of SIGALRM, SIGINT and SIGTERM, so it calls only async-signal-safe
// functions: kill, write and _exit. The time limit exits with 3; an interrupt exits with 128 plus
// its number, e.g. SIGINT (2) gives 130.
extern "C" void onWatchdog(int signal)
{
    // The engine child also dies with us (parent-death signal); this is sooner.
    const pid_t engine = EngineProcess::currentPid();
    if (engine > 0)
        kill(engine, SIGKILL);
    [[maybe_unused]] auto ignored = write(STDERR_FILENO, watchdogMessage, std::strlen(watchdogMessage));
    _exit(signal == SIGALRM ? 3 : 128 + signal);
}

}  // namespace

fs::path programFolder()
{
    // The /proc/self/exe link names the running binary; its parent path is the folder.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

long long positiveNumber(const std::string& option, const std::string& text)
{
    std::size_t used = 0;
    long long n = -1;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
    }
    // Rejects zero, negatives, text stoll could not parse (n stays -1) and trailing characters:
    // "12abc" parses 2 of 5 characters, so used differs from the size.
    if (n <= 0 || used != text.size())
        throw BenchError(option + " needs a positive whole number, not \"" + text + "\"");
    return n;
}

void armWatchdog(const char* program, int seconds)
{
    // snprintf is not async-signal-safe, so the message is formatted here, before any handler can
    // fire.
    std::snprintf(watchdogMessage, sizeof watchdogMessage,
                  "\n%s: stopped by time limit or interrupt; the scratch folder stays\n", program);
    struct sigaction action {};
    action.sa_handler = onWatchdog;
    sigaction(SIGALRM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The slack lets the run's own Deadline report first; e.g. 600 seconds arms the alarm for 660.
    alarm(static_cast<unsigned>(seconds + kWatchdogSlackSeconds));
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void progress(const std::string& line)
{
    std::cerr << line << std::endl;
}

EngineFolder layOutEngineFolder(const fs::path& scratch)
{
    EngineFolder f;
    f.work = scratch / "engine";
    f.uploads = f.work / "wdoc/u/ufiles";
    f.payload = f.work / "wdoc/d/dfiles" / kPayloadName;
    f.temp = scratch / "tmp";
    // Each folder of the tree gets its own index.html guard page; for the payload only the path is
    // set here.
    for (const char* folder : {"wdoc", "wdoc/u", "wdoc/u/ufiles", "wdoc/d", "wdoc/d/dfiles"}) {
        fs::create_directories(f.work / folder);
        std::ofstream(f.work / folder / "index.html") << "<!doctype html><title>Velmora</title>\n";
    }
    fs::create_directories(f.temp);
    return f;
}

void waitForEngine(EngineProcess& engine, HttpClient& client, const std::string& statusUrl,
                   const Deadline& deadline)
{
    // Bounded by the run's time limit only: a busy machine can hold the
    // engine's start for many seconds.
    std::string lastError;
    for (;;) {
        // A dead engine is reported with its exit and log at once instead of after the whole time
        // limit.
        if (!engine.running())
            throw BenchError("the engine " + engine.exitDescription() +
                             " before it served (port 8016 taken by another program?); its log:\n" +
                             engine.logTail());
        try {
            const Transfer t = client.get(statusUrl, deadline);
            if (t.status == 200 && t.replyText == kStatusReply)
                return;
            // Kept so a time-out can say what the last attempt got.
            lastError = "status " + std::to_string(t.status) + " \"" + t.replyText + "\"";
        } catch (const BenchError& e) {
            lastError = e.what();
        }
        try {
            deadline.check("the engine answered " + statusUrl);
        } catch (const BenchError& e) {
            // The time-out message gains the last failure and the tail of the engine's log.
            throw BenchError(std::string(e.what()) + ": " + lastError + "\nits log:\n" + engine.logTail());
        }
        std::this_thread::sleep_for(kEngineStartPoll);
    }
}

}  // namespace bench
