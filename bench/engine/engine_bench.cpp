// engine_bench: measures the engine's upload and download of one large file
// on loopback, side by side with what bounds them (the client against a null
// server, sendfile over loopback TCP, the disk), plus the engine's peak memory
// and disk bytes per uploaded byte, and prints them against their targets.
//
//   engine_bench [--size-mib N] [--runs N] [--dir PARENT] [--engine PATH]
//                [--timeout SECONDS] [--own-netns] [--no-pin] [--keep]
//
// Exit status: 0 every target met, 1 a target missed, 2 the run could not be
// made (port taken, no engine, bad option...), 3 time limit or interrupt.

#include "bench_support.h"
#include "cpu_placement.h"
#include "engine_process.h"
#include "http_client.h"
#include "null_server.h"
#include "raw_probes.h"
#include "report.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <thread>

using namespace bench;

namespace {

constexpr std::uint16_t kEnginePort = 8016;
constexpr auto kEngineStartLimit = std::chrono::seconds(10);
constexpr auto kEngineStartPoll = std::chrono::milliseconds(50);
constexpr int kWatchdogSlackSeconds = 60;
constexpr char kPayloadName[] = "payload.bin";
constexpr char kUploadReply[] = "PC: File(s) Uploaded";
constexpr char kStatusReply[] = "VelmoraHQ_Status_OK";

constexpr double kUploadTarget = 0.7;      // of the null-server ceiling
constexpr double kDownloadTarget = 0.9;    // of sendfile over loopback
constexpr double kPeakMemoryLimitMiB = 32;
constexpr double kWriteRatioTolerance = 0.01;

struct Options {
    std::uint64_t sizeMiB = 1024;
    int runs = 5;
    int timeoutSeconds = 900;
    fs::path parent;
    fs::path engine;
    bool ownNetns = false;
    bool keep = false;
    bool pin = true;
};

const char kUsage[] =
    "usage: engine_bench [--size-mib N] [--runs N] [--dir PARENT] [--engine PATH]\n"
    "                    [--timeout SECONDS] [--own-netns] [--no-pin] [--keep]\n"
    "  --size-mib N     size of the transferred file (default 1024)\n"
    "  --runs N         repetitions of every figure; medians are reported (default 5)\n"
    "  --dir PARENT     where the scratch folder goes; must be a real disk, not tmpfs\n"
    "                   (default: the build folder above bin/)\n"
    "  --engine PATH    engine program (default: VelmoraEngine beside this program)\n"
    "  --timeout S      bound of the whole run in seconds (default 900)\n"
    "  --own-netns      run in a private network namespace (root), so port 8016 may be\n"
    "                   in use outside it; traffic stays on that namespace's loopback\n"
    "  --no-pin         let the scheduler place the client and the servers (default:\n"
    "                   the client on a core of its own, every server on the others)\n"
    "  --keep           keep the scratch folder\n";

fs::path programFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    o.parent = programFolder().parent_path();
    o.engine = programFolder() / "VelmoraEngine";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw BenchError(arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        auto positive = [&](const std::string& text) {
            std::size_t used = 0;
            long long n = -1;
            try {
                n = std::stoll(text, &used);
            } catch (const std::exception&) {
            }
            if (n <= 0 || used != text.size())
                throw BenchError(arg + " needs a positive whole number, not \"" + text + "\"");
            return n;
        };
        if (arg == "--size-mib")
            o.sizeMiB = static_cast<std::uint64_t>(positive(value()));
        else if (arg == "--runs")
            o.runs = static_cast<int>(positive(value()));
        else if (arg == "--timeout")
            o.timeoutSeconds = static_cast<int>(positive(value()));
        else if (arg == "--dir")
            o.parent = value();
        else if (arg == "--engine")
            o.engine = value();
        else if (arg == "--own-netns")
            o.ownNetns = true;
        else if (arg == "--no-pin")
            o.pin = false;
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else
            throw BenchError("unknown option " + arg + "\n" + kUsage);
    }
    return o;
}

// A hung transfer or a stuck engine must not keep the run going forever; the
// engine child also dies with us (parent-death signal).
extern "C" void onWatchdog(int signal)
{
    const pid_t engine = EngineProcess::currentPid();
    if (engine > 0)
        kill(engine, SIGKILL);
    const char message[] = "\nengine_bench: stopped by time limit or interrupt; the scratch folder stays\n";
    [[maybe_unused]] auto ignored = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(signal == SIGALRM ? 3 : 128 + signal);
}

void armWatchdog(int seconds)
{
    struct sigaction action {};
    action.sa_handler = onWatchdog;
    sigaction(SIGALRM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    alarm(static_cast<unsigned>(seconds + kWatchdogSlackSeconds));
}

// Other programs' load skews loopback figures more than anything else.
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

// The web folder tree as the desktop program lays it out, with guards.
struct EngineFolder {
    fs::path work;
    fs::path uploads;
    fs::path payload;
    fs::path temp;
};

EngineFolder layOutEngineFolder(const fs::path& scratch)
{
    EngineFolder f;
    f.work = scratch / "engine";
    f.uploads = f.work / "wdoc/u/ufiles";
    f.payload = f.work / "wdoc/d/dfiles" / kPayloadName;
    f.temp = scratch / "tmp";
    for (const char* folder : {"wdoc", "wdoc/u", "wdoc/u/ufiles", "wdoc/d", "wdoc/d/dfiles"}) {
        fs::create_directories(f.work / folder);
        std::ofstream(f.work / folder / "index.html") << "<!doctype html><title>Velmora</title>\n";
    }
    fs::create_directories(f.temp);
    return f;
}

std::vector<fs::path> storedUploads(const fs::path& uploads)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(uploads)) {
        if (entry.path().filename() != "index.html")
            found.push_back(entry.path());
    }
    return found;
}

int countTemporaryLeftovers(const fs::path& root)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind("multipart-", 0) == 0)
            ++count;
    }
    return count;
}

void waitForEngine(EngineProcess& engine, HttpClient& client, const std::string& statusUrl,
                   const Deadline& deadline)
{
    const auto giveUp = std::chrono::steady_clock::now() + kEngineStartLimit;
    std::string lastError;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (!engine.running())
            throw BenchError("the engine " + engine.exitDescription() +
                             " before it served (port 8016 taken by another program?); its log:\n" +
                             engine.logTail());
        try {
            const Transfer t = client.get(statusUrl, deadline);
            if (t.status == 200 && t.replyText == kStatusReply)
                return;
            lastError = "status " + std::to_string(t.status) + " \"" + t.replyText + "\"";
        } catch (const BenchError& e) {
            lastError = e.what();
        }
        std::this_thread::sleep_for(kEngineStartPoll);
    }
    throw BenchError("the engine did not answer " + statusUrl + " within 10 s: " + lastError + "\nits log:\n" +
                     engine.logTail());
}

// What one upload through the engine left behind, beyond its speed.
struct UploadCheck {
    double peakMiB = 0;
    double writesRightAfterReply = 0;  // write_bytes per uploaded byte
    double writesAfterSync = 0;
    double cancelledAfterSync = 0;
    bool identical = false;
    bool answeredContinue = false;
    std::string note;
    int leftovers = 0;
};

class Bench {
public:
    Bench(const Options& options, const Deadline& deadline, ScratchArea& scratch, const EngineFolder& folder,
          HttpClient& client, NullServer& null, EngineProcess& engine)
        : o_(options), deadline_(deadline), scratch_(scratch), folder_(folder), client_(client), null_(null),
          engine_(engine), size_(options.sizeMiB * kMiB)
    {
        const std::string nullBase = "http://127.0.0.1:" + std::to_string(null.port());
        const std::string engineBase = "http://127.0.0.1:" + std::to_string(kEnginePort);
        nullUploadUrl_ = nullBase + "/upload";
        nullDownloadUrl_ = nullBase + "/" + kPayloadName;
        fileDownloadUrl_ = nullBase + NullServer::kSendfilePath;
        engineUploadUrl_ = engineBase + "/upload";
        engineDownloadUrl_ = engineBase + "/d/dfiles/" + kPayloadName;
    }

    void runAll()
    {
        for (int run = 1; run <= o_.runs; ++run) {
            const std::string tag = "[run " + std::to_string(run) + "/" + std::to_string(o_.runs) + "] ";
            // Interleaved, so a load change on the machine hits the engine and
            // its ceiling alike.
            disk_.values.push_back(measure(tag + disk_.name, [&] {
                return megabytesPerSecond(size_, timeDiskWrite(scratch_.root() / "disk-probe.bin", size_, deadline_));
            }));
            sendfile_.values.push_back(measure(tag + sendfile_.name, [&] {
                return megabytesPerSecond(size_, timeSendfileLoopback(folder_.payload, kClientReceiveBuffer, deadline_));
            }));
            nullGet_.values.push_back(measure(tag + nullGet_.name, [&] { return download(nullDownloadUrl_); }));
            fileGet_.values.push_back(measure(tag + fileGet_.name, [&] { return download(fileDownloadUrl_); }));
            engineGet_.values.push_back(
                measure(tag + engineGet_.name, [&] { return download(engineDownloadUrl_); }));
            nullPost_.values.push_back(measure(tag + nullPost_.name, [&] { return nullUploadOnce(); }));
            enginePost_.values.push_back(measure(tag + enginePost_.name, [&] { return engineUploadOnce(); }));
        }
        verifyDownload();
    }

    int report(std::ostream& out) const
    {
        out << "\nThroughput (MB = 10^6 bytes; " << o_.runs << " runs of " << o_.sizeMiB << " MiB each)\n";
        printSeries(out, {disk_, sendfile_, nullGet_, fileGet_, engineGet_, nullPost_, enginePost_});

        Series peak {"engine peak memory during upload (VmHWM)", "MiB", {}, 1};
        Series afterReply {"disk bytes per uploaded byte, at the reply", "ratio", {}, 3};
        Series afterSync {"disk bytes per uploaded byte, after syncfs", "ratio", {}, 3};
        Series cancelled {"cancelled write bytes per uploaded byte", "ratio", {}, 3};
        for (const UploadCheck& c : checks_) {
            peak.values.push_back(c.peakMiB);
            afterReply.values.push_back(c.writesRightAfterReply);
            afterSync.values.push_back(c.writesAfterSync);
            cancelled.values.push_back(c.cancelledAfterSync);
        }
        out << "\nEngine during the transfers (idle engine before: VmHWM " << fixed(idlePeakMiB_, 1) << " MiB)\n";
        printSeries(out, {peak, afterReply, afterSync, cancelled, uploadCpu_, downloadCpu_});
        printUploadNotes(out, afterReply, afterSync);

        const bool allIdentical = !checks_.empty() && std::all_of(checks_.begin(), checks_.end(),
                                                                  [](const UploadCheck& c) { return c.identical; });
        const double uploadRatio = ratio(enginePost_.median(), nullPost_.median());
        const double downloadRatio = ratio(engineGet_.median(), sendfile_.median());
        const double peakMiB = peak.max();
        const double writeRatio = afterSync.median();
        const std::vector<TargetLine> targets = {
            {"upload / null-server upload (client ceiling)", fixed(uploadRatio, 2), ">= 0.70",
             uploadRatio >= kUploadTarget},
            {"download / sendfile loopback", fixed(downloadRatio, 2), ">= 0.90", downloadRatio >= kDownloadTarget},
            {"engine peak memory, worst upload", fixed(peakMiB, 1) + " MiB", "< 32 MiB",
             peakMiB > 0 && peakMiB < kPeakMemoryLimitMiB},
            {"disk bytes written per uploaded byte", fixed(writeRatio, 3), "1.000",
             std::fabs(writeRatio - 1.0) <= kWriteRatioTolerance},
            {"uploaded files byte-identical", allIdentical ? "yes" : "NO", "yes", allIdentical},
            {"engine download byte-identical", downloadIdentical_ ? "yes" : "NO", "yes", downloadIdentical_},
        };
        out << "\nFor reference: download / null-server download " << fixed(ratio(engineGet_.median(), nullGet_.median()), 2)
            << ", download / sendfile server via the client " << fixed(ratio(engineGet_.median(), fileGet_.median()), 2)
            << ", upload / disk write+fsync " << fixed(ratio(enginePost_.median(), disk_.median()), 2) << "\n\n";
        printTargets(out, targets);
        const bool allMet = std::all_of(targets.begin(), targets.end(), [](const TargetLine& t) { return t.met; });
        out << (allMet ? "\nall targets met\n" : "\nsome targets MISSED\n");
        return allMet ? 0 : 1;
    }

    void noteIdleMemory() { idlePeakMiB_ = engine_.memory().peakKiB / 1024.0; }

private:
    static double ratio(double a, double b) { return b > 0 ? a / b : 0; }
    // Busy cores over a transfer: 1.0 is one core kept busy the whole time.
    static double cpuShare(double cpuSeconds, double wallSeconds) { return ratio(cpuSeconds, wallSeconds); }

    void printUploadNotes(std::ostream& out, const Series& afterReply, const Series& afterSync) const
    {
        int leftovers = 0;
        int unansweredExpect = 0;
        for (const UploadCheck& c : checks_) {
            if (!c.note.empty())
                out << "note: " << c.note << '\n';
            leftovers += c.leftovers;
            unansweredExpect += c.answeredContinue ? 0 : 1;
        }
        // write_bytes is charged as pages are dirtied, not as they reach the disk.
        out << "note: write_bytes " << (afterReply.values == afterSync.values ? "did not lag" : "lagged")
            << " behind writeback (read at the reply and again after syncfs)\n";
        if (leftovers > 0)
            out << "note: " << leftovers << " \"multipart-\" temporary file(s) were still present right after a reply\n";
        if (unansweredExpect > 0)
            out << "note: the engine left \"Expect: 100-continue\" unanswered in " << unansweredExpect
                << " upload(s); the client waits up to 1 s before sending the body\n";
        if (!hwmResettable_)
            out << "note: VmHWM could not be reset before each upload; the peak covers the engine's whole life\n";
    }

    template <typename F>
    double measure(const std::string& label, F&& step)
    {
        deadline_.check(label);
        const double value = step();
        progress(label + ": " + fixed(value, 1) + " MB/s");
        return value;
    }

    void requireEngineRunning(const std::string& step)
    {
        if (!engine_.running())
            throw BenchError("the engine " + engine_.exitDescription() + " during " + step + "; its log:\n" +
                             engine_.logTail());
    }

    double download(const std::string& url)
    {
        const bool throughEngine = url == engineDownloadUrl_;
        const double cpuBefore = throughEngine ? engine_.cpuSeconds() : 0;
        const Transfer t = client_.get(url, deadline_);
        if (t.status != 200 || t.bodyBytes != size_)
            throw BenchError("GET " + url + ": status " + std::to_string(t.status) + ", " +
                             std::to_string(t.bodyBytes) + " of " + std::to_string(size_) + " bytes");
        if (throughEngine) {
            requireEngineRunning("a download");
            downloadCpu_.values.push_back(cpuShare(engine_.cpuSeconds() - cpuBefore, t.seconds));
        }
        return megabytesPerSecond(size_, t.seconds);
    }

    double nullUploadOnce()
    {
        const Transfer t = client_.postFile(nullUploadUrl_, "ufiles", folder_.payload, kPayloadName, deadline_);
        if (t.status != 200 || t.replyText != kUploadReply || !null_.failure().empty())
            throw BenchError("null server upload: status " + std::to_string(t.status) + " " + null_.failure());
        return megabytesPerSecond(size_, t.seconds);
    }

    double engineUploadOnce()
    {
        // Earlier writes (payload, disk probe, last upload) must not count here.
        scratch_.syncFileSystem();
        const ProcessIo before = engine_.io();
        hwmResettable_ = engine_.resetPeakMemory() && hwmResettable_;
        const double cpuBefore = engine_.cpuSeconds();

        const Transfer t = client_.postFile(engineUploadUrl_, "ufiles", folder_.payload, kPayloadName, deadline_);

        const ProcessIo atReply = engine_.io();
        const ProcessMemory memory = engine_.memory();
        uploadCpu_.values.push_back(cpuShare(engine_.cpuSeconds() - cpuBefore, t.seconds));
        UploadCheck check;
        check.answeredContinue = t.interimContinue;
        check.leftovers = countTemporaryLeftovers(folder_.temp) + countTemporaryLeftovers(folder_.work);
        requireEngineRunning("an upload");
        if (t.status != 200 || t.replyText != kUploadReply)
            throw BenchError("engine upload: status " + std::to_string(t.status) + " \"" + t.replyText + "\"");

        // write_bytes is charged when pages are dirtied, so it should not lag
        // behind writeback; reading it again after syncfs shows whether it does.
        scratch_.syncFileSystem();
        const ProcessIo afterSync = engine_.io();
        const double uploaded = static_cast<double>(size_);
        check.peakMiB = memory.peakKiB / 1024.0;
        check.writesRightAfterReply = (atReply.writeBytes - before.writeBytes) / uploaded;
        check.writesAfterSync = (afterSync.writeBytes - before.writeBytes) / uploaded;
        check.cancelledAfterSync = (afterSync.cancelledWriteBytes - before.cancelledWriteBytes) / uploaded;

        const std::vector<fs::path> stored = storedUploads(folder_.uploads);
        if (stored.size() != 1) {
            check.note = "expected one stored upload, found " + std::to_string(stored.size());
        } else {
            std::string why;
            check.identical = fileMatches(stored.front(), folder_.payload, why);
            if (!check.identical)
                check.note = "stored upload " + stored.front().filename().string() + ": " + why;
            else if (stored.front().filename() != kPayloadName)
                check.note = "upload stored as " + stored.front().filename().string();
        }
        for (const fs::path& p : stored)
            fs::remove(p);
        checks_.push_back(check);
        return megabytesPerSecond(size_, t.seconds);
    }

    // Timed downloads only count bytes; one more, untimed, compares every byte.
    void verifyDownload()
    {
        deadline_.check("the download check");
        PayloadMatcher matcher(folder_.payload);
        const Transfer t =
            client_.get(engineDownloadUrl_, deadline_, [&](const char* data, std::size_t n) { matcher.feed(data, n); });
        downloadIdentical_ = t.status == 200 && matcher.matchesWhole();
        if (!downloadIdentical_)
            progress("engine download differs: status " + std::to_string(t.status) + ", " + matcher.describeMismatch());
    }

    const Options& o_;
    const Deadline& deadline_;
    ScratchArea& scratch_;
    const EngineFolder& folder_;
    HttpClient& client_;
    NullServer& null_;
    EngineProcess& engine_;
    const std::uint64_t size_;
    std::string nullUploadUrl_, nullDownloadUrl_, fileDownloadUrl_, engineUploadUrl_, engineDownloadUrl_;

    Series disk_ {"disk write + fsync (same file system)", "MB/s", {}};
    Series sendfile_ {"sendfile over loopback TCP (raw recv)", "MB/s", {}};
    Series nullGet_ {"null server download (client ceiling)", "MB/s", {}};
    Series fileGet_ {"sendfile HTTP server download (same client)", "MB/s", {}};
    Series engineGet_ {"engine download", "MB/s", {}};
    Series nullPost_ {"null server upload (client ceiling)", "MB/s", {}};
    Series enginePost_ {"engine upload", "MB/s", {}};
    Series uploadCpu_ {"engine CPU during upload (1 = one core)", "cores", {}, 2};
    Series downloadCpu_ {"engine CPU during download (1 = one core)", "cores", {}, 2};
    std::vector<UploadCheck> checks_;
    double idlePeakMiB_ = 0;
    bool hwmResettable_ = true;
    bool downloadIdentical_ = false;
};

int run(const Options& o)
{
    if (o.ownNetns)
        enterOwnNetworkNamespace();  // before any thread exists
    armWatchdog(o.timeoutSeconds);
    const Deadline deadline {std::chrono::seconds(o.timeoutSeconds)};

    if (access(o.engine.c_str(), X_OK) != 0)
        throw BenchError("no engine program at " + o.engine.string() + " (build it, or pass --engine)");
    std::string why;
    if (!portIsFree(kEnginePort, why))
        throw BenchError("port 8016 is not free (" + why +
                         "): stop the program that holds it, or run with --own-netns as root");

    const std::uint64_t size = o.sizeMiB * kMiB;
    // Payload, stored upload, the engine's temporary copy and the disk probe.
    ScratchArea scratch(o.parent, size * 4 + 256 * kMiB, o.keep);
    const EngineFolder folder = layOutEngineFolder(scratch.root());

    if (o.pin)
        planCpuPlacement();
    HttpClient client;
    std::cout << "engine_bench: " << o.sizeMiB << " MiB, " << o.runs << " runs\n"
              << "  engine   " << fs::absolute(o.engine).string() << '\n'
              << "  scratch  " << scratch.root().string() << " (" << scratch.fileSystemType() << ")\n"
              << "  network  127.0.0.1" << (o.ownNetns ? " in a private network namespace" : "") << '\n'
              << "  client   " << client.version() << '\n'
              << "  cores    " << std::thread::hardware_concurrency() << ": " << describeCpuPlacement() << '\n'
              << "  load     " << loadAverage() << " at the start\n";

    progress("writing the " + std::to_string(o.sizeMiB) + " MiB payload");
    writePayload(folder.payload, size, deadline);
    scratch.syncFileSystem();
    warmPageCache(folder.payload);

    runOnServerCores();  // inherited by the null server's thread and the engine
    NullServer null(size, folder.payload);
    EngineProcess engine(o.engine, folder.work, folder.temp, scratch.root() / "engine.log");
    runOnClientCore();
    waitForEngine(engine, client, "http://127.0.0.1:8016/status", deadline);

    Bench bench(o, deadline, scratch, folder, client, null, engine);
    bench.noteIdleMemory();
    bench.runAll();
    engine.stop();
    std::cout << "  load     " << loadAverage() << " at the end\n";
    return bench.report(std::cout);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "engine_bench: " << e.what() << '\n';
        return 2;
    }
}
