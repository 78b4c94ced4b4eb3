// engine_bench: measures the engine's upload and download of one large file
// on loopback, side by side with what bounds them (the client against a null
// server, nginx serving the same file, sendfile over loopback TCP, the disk),
// with two clients (libcurl and the curl command), plus the engine's peak
// memory and disk bytes per uploaded byte, and prints them against their targets.
//
//   engine_bench [--size-mib N] [--runs N] [--dir PARENT] [--engine PATH]
//                [--nginx PATH] [--curl PATH] [--timeout SECONDS] [--own-netns]
//                [--no-pin] [--keep] [--smoke]
//
// Exit status: 0 every target met, 1 a target missed, 2 the run could not be
// made (port taken, no engine, bad option...), 3 time limit or interrupt.
// With --smoke only the byte checks judge; the figures are printed.

#include "bench_program.h"
#include "bench_support.h"
#include "cpu_placement.h"
#include "curl_command.h"
#include "engine_process.h"
#include "http_client.h"
#include "nginx_server.h"
#include "null_server.h"
#include "raw_probes.h"
#include "report.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <thread>

using namespace bench;

namespace {

// An engine upload passes when its median reaches at least 0.8 of the median through the null
// server.
constexpr double kUploadTarget = 0.8;      // of the null-server ceiling
// An engine download passes when its median reaches at least 0.95 of nginx's median with the same
// client.
constexpr double kDownloadTarget = 0.95;   // of nginx
// The worst VmHWM over all uploads must stay strictly below this many MiB.
constexpr double kPeakMemoryLimitMiB = 32;
constexpr double kWriteRatioTolerance = 0.01;

// Defaults for every option; parent and engine get their defaults from the program's folder in
// parseOptions.
struct Options {
    std::uint64_t sizeMiB = 1024;
    int runs = 5;
    int timeoutSeconds = 900;
    fs::path parent;
    fs::path engine;
    fs::path nginx = NginxServer::kDefaultProgram;
    fs::path curl = CurlCommand::kDefaultProgram;
    bool ownNetns = false;
    bool keep = false;
    bool pin = true;
    bool smoke = false;
};

const char kUsage[] =
    "usage: engine_bench [--size-mib N] [--runs N] [--dir PARENT] [--engine PATH]\n"
    "                    [--nginx PATH] [--curl PATH] [--timeout SECONDS] [--own-netns]\n"
    "                    [--no-pin] [--keep] [--smoke]\n"
    "  --size-mib N     size of the transferred file (default 1024)\n"
    "  --runs N         repetitions of every figure; medians are reported (default 5)\n"
    "  --dir PARENT     where the scratch folder goes; must be a real disk, not tmpfs\n"
    "                   (default: the build folder above bin/)\n"
    "  --engine PATH    engine program (default: VelmoraEngine beside this program)\n"
    "  --nginx PATH     nginx program, the reference for downloads (default /usr/sbin/nginx)\n"
    "  --curl PATH      curl command, the second client (default /usr/bin/curl)\n"
    "  --timeout S      bound of the whole run in seconds (default 900)\n"
    "  --own-netns      run in a private network namespace (root), so port 8016 may be\n"
    "                   in use outside it; traffic stays on that namespace's loopback\n"
    "  --no-pin         let the scheduler place the client and the servers (default:\n"
    "                   the client on a core of its own, every server on the others)\n"
    "  --keep           keep the scratch folder\n"
    "  --smoke          a quick check that every path works: only the byte checks\n"
    "                   decide the exit status, not the (noisy) figures\n";

// Options are read left to right and a later repeat overrides an earlier one; a missing value or
// an unknown option throws BenchError, which main turns into exit status 2.
Options parseOptions(int argc, char** argv)
{
    Options o;
    // Default scratch parent: the folder that contains the program's own folder.
    o.parent = programFolder().parent_path();
    o.engine = programFolder() / "VelmoraEngine";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value and advances i, so the loop does not
        // read that value again as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw BenchError(arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        auto positive = [&](const std::string& text) { return positiveNumber(arg, text); };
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
        else if (arg == "--nginx")
            o.nginx = value();
        else if (arg == "--curl")
            o.curl = value();
        else if (arg == "--own-netns")
            o.ownNetns = true;
        else if (arg == "--no-pin")
            o.pin = false;
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--smoke")
            o.smoke = true;
        else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            // --help prints the usage and exits at once with status 0, even if later arguments are
            // wrong.
            std::exit(0);
        } else
            throw BenchError("unknown option " + arg + "\n" + kUsage);
    }
    return o;
}

// Every entry in the uploads folder except index.html counts as a stored upload; engineUploadOnce
// expects exactly one.
std::vector<fs::path> storedUploads(const fs::path& uploads)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(uploads)) {
        if (entry.path().filename() != "index.html")
            found.push_back(entry.path());
    }
    return found;
}

// Counts entries anywhere below root whose name begins with "multipart-"; rfind with position 0
// tests only for that prefix.
int countTemporaryLeftovers(const fs::path& root)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind("multipart-", 0) == 0)
            ++count;
    }
    return count;
}

// What one upload through the engine left behind, beyond its speed.
struct UploadCheck {
    double peakMiB = 0;
    // Bytes the engine's write_bytes counter grew by during the upload, divided by the upload
    // size.
    double writesRightAfterReply = 0;  // write_bytes per uploaded byte
    double writesAfterSync = 0;
    double cancelledAfterSync = 0;
    bool identical = false;
    bool answeredContinue = false;
    std::string note;
    int leftovers = 0;
};

// A client as the figures see it: a download and an upload, timed.
struct Client {
    std::string name;
    std::function<Transfer(const std::string& url)> get;
    std::function<Transfer(const std::string& url, const fs::path& file)> postFile;
};

// One client's figures against the engine and its references.
struct ClientFigures {
    // Every series name ends with ", " and the client's name; report recovers that name from the
    // text after the last ", ".
    explicit ClientFigures(const std::string& client)
        : nginxGet {"nginx download, " + client, "MB/s", {}},
          engineGet {"engine download, " + client, "MB/s", {}},
          nullPost {"null server upload (ceiling), " + client, "MB/s", {}},
          enginePost {"engine upload, " + client, "MB/s", {}},
          nginxGetCpu {"nginx CPU per GiB, download, " + client, "s", {}, 3},
          engineGetCpu {"engine CPU per GiB, download, " + client, "s", {}, 3},
          enginePostCpu {"engine CPU per GiB, upload, " + client, "s", {}, 3}
    {
    }
    Series nginxGet, engineGet, nullPost, enginePost;
    Series nginxGetCpu, engineGetCpu, enginePostCpu;
};

// Holds only references to the servers, the clients and the scratch area, so all of them must
// outlive it; it collects every figure in runAll and judges them in report.
class Bench {
public:
    Bench(const Options& options, const Deadline& deadline, ScratchArea& scratch, const EngineFolder& folder,
          HttpClient& libcurl, CurlCommand& curlCommand, NullServer& null, NginxServer& nginx, EngineProcess& engine)
        : o_(options), deadline_(deadline), scratch_(scratch), folder_(folder), libcurl_(libcurl), null_(null),
          nginx_(nginx), engine_(engine), size_(options.sizeMiB * kMiB)
    {
        const std::string nullBase = "http://127.0.0.1:" + std::to_string(null.port());
        const std::string engineBase = "http://127.0.0.1:" + std::to_string(kEnginePort);
        const std::string nginxBase = "http://127.0.0.1:" + std::to_string(nginx.port());
        nullUploadUrl_ = nullBase + "/upload";
        nullDownloadUrl_ = nullBase + "/" + kPayloadName;
        fileDownloadUrl_ = nullBase + NullServer::kSendfilePath;
        engineUploadUrl_ = engineBase + "/upload";
        // The engine and nginx serve the payload under the same path, so both downloads fetch the
        // same file.
        engineDownloadUrl_ = engineBase + "/d/dfiles/" + kPayloadName;
        nginxDownloadUrl_ = nginxBase + "/d/dfiles/" + kPayloadName;

        // libcurl is added first: runAll and report take clients_.front() and figures_.front() as
        // the libcurl figures.
        clients_.push_back(Client {
            "libcurl", [&](const std::string& url) { return libcurl.get(url, deadline); },
            [&](const std::string& url, const fs::path& file) {
                return libcurl.postFile(url, "ufiles", file, kPayloadName, deadline);
            }});
        clients_.push_back(Client {
            "curl command", [&](const std::string& url) { return curlCommand.get(url, deadline); },
            [&](const std::string& url, const fs::path& file) {
                return curlCommand.postFile(url, "ufiles", file, kPayloadName, deadline);
            }});
        // One ClientFigures per client, in the same order, so figures_[i] always belongs to
        // clients_[i].
        for (const Client& c : clients_)
            figures_.emplace_back(c.name);
    }

    // Each run measures in a fixed order: disk, sendfile, the two null-server downloads, the nginx
    // and engine downloads for every client, then the null-server and engine uploads for every
    // client. With the default 5 runs and two clients, this adds up to 10 engine uploads and 10
    // checks.
    void runAll()
    {
        for (int run = 1; run <= o_.runs; ++run) {
            const std::string tag = "[run " + std::to_string(run) + "/" + std::to_string(o_.runs) + "] ";
            // Interleaved, so a load change on the machine hits the engine and
            // its references alike.
            disk_.values.push_back(measure(tag + disk_.name, [&] {
                return megabytesPerSecond(size_, timeDiskWrite(scratch_.root() / "disk-probe.bin", size_, deadline_));
            }));
            sendfile_.values.push_back(measure(tag + sendfile_.name, [&] {
                return megabytesPerSecond(size_, timeSendfileLoopback(folder_.payload, kClientReceiveBuffer, deadline_));
            }));
            // The reference downloads through the null server use only libcurl.
            const Client& libcurl = clients_.front();
            nullGet_.values.push_back(measure(tag + nullGet_.name, [&] { return download(libcurl, nullDownloadUrl_); }));
            fileGet_.values.push_back(measure(tag + fileGet_.name, [&] { return download(libcurl, fileDownloadUrl_); }));
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                ClientFigures& f = figures_[i];
                f.nginxGet.values.push_back(measure(tag + f.nginxGet.name, [&] {
                    return download(clients_[i], nginxDownloadUrl_, &f.nginxGetCpu);
                }));
                f.engineGet.values.push_back(measure(tag + f.engineGet.name, [&] {
                    return download(clients_[i], engineDownloadUrl_, &f.engineGetCpu);
                }));
            }
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                ClientFigures& f = figures_[i];
                f.nullPost.values.push_back(measure(tag + f.nullPost.name, [&] { return nullUploadOnce(clients_[i]); }));
                f.enginePost.values.push_back(
                    measure(tag + f.enginePost.name, [&] { return engineUploadOnce(clients_[i], f.enginePostCpu); }));
            }
        }
        // The byte-by-byte comparisons run once, after all timed runs, so they add nothing to the
        // timed figures.
        engineDownloadIdentical_ = downloadMatches(engineDownloadUrl_);
        nginxDownloadIdentical_ = downloadMatches(nginxDownloadUrl_);
    }

    // Prints every figure and target and returns the exit status: 0 when every target is met (with
    // --smoke, every byte check), 1 otherwise.
    int report(std::ostream& out) const
    {
        out << "\nThroughput (MB = 10^6 bytes; " << o_.runs << " runs of " << o_.sizeMiB << " MiB each)\n";
        std::vector<Series> throughput = {disk_, sendfile_, nullGet_, fileGet_};
        for (const ClientFigures& f : figures_)
            throughput.insert(throughput.end(), {f.nginxGet, f.engineGet, f.nullPost, f.enginePost});
        printSeries(out, throughput);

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
        out << "\nServers during the transfers (idle engine before: VmHWM " << fixed(idlePeakMiB_, 1) << " MiB)\n";
        std::vector<Series> servers = {peak, afterReply, afterSync, cancelled};
        for (const ClientFigures& f : figures_)
            servers.insert(servers.end(), {f.nginxGetCpu, f.engineGetCpu, f.enginePostCpu});
        printSeries(out, servers);
        printUploadNotes(out, afterReply, afterSync);

        // With no uploads checked the result is false, so an empty list can never count as "all
        // identical".
        const bool allIdentical = !checks_.empty() && std::all_of(checks_.begin(), checks_.end(),
                                                                  [](const UploadCheck& c) { return c.identical; });
        std::vector<TargetLine> targets;
        for (const ClientFigures& f : figures_) {
            // Medians are compared, so one slow run out of five does not move the ratio; a zero
            // nginx median gives 0 and the target is missed.
            const double r = ratio(f.engineGet.median(), f.nginxGet.median());
            targets.push_back({f.engineGet.name + " / nginx", fixed(r, 2), ">= 0.95", r >= kDownloadTarget});
        }
        for (const ClientFigures& f : figures_) {
            const double r = ratio(f.enginePost.median(), f.nullPost.median());
            targets.push_back({f.enginePost.name + " / ceiling", fixed(r, 2), ">= 0.80", r >= kUploadTarget});
        }
        // The worst upload decides the memory target; a peak of 0, such as an unreadable VmHWM,
        // also misses it.
        const double peakMiB = peak.max();
        const double writeRatio = afterSync.median();
        targets.push_back({"engine peak memory, worst upload", fixed(peakMiB, 1) + " MiB", "< 32 MiB",
                           peakMiB > 0 && peakMiB < kPeakMemoryLimitMiB});
        // The median of the after-syncfs ratios is what is judged, not the reading taken at the
        // reply.
        targets.push_back({"disk bytes written per uploaded byte", fixed(writeRatio, 3), "1.000",
                           std::fabs(writeRatio - 1.0) <= kWriteRatioTolerance});
        // The fifth field marks a byte check, which is all that --smoke judges.
        targets.push_back({"uploaded files byte-identical", allIdentical ? "yes" : "NO", "yes", allIdentical, true});
        targets.push_back({"engine download byte-identical", engineDownloadIdentical_ ? "yes" : "NO", "yes",
                           engineDownloadIdentical_, true});
        targets.push_back({"nginx download byte-identical", nginxDownloadIdentical_ ? "yes" : "NO", "yes",
                           nginxDownloadIdentical_, true});

        const ClientFigures& libcurl = figures_.front();
        out << "\nFor reference (libcurl): download / sendfile loopback "
            << fixed(ratio(libcurl.engineGet.median(), sendfile_.median()), 2) << ", download / null-server download "
            << fixed(ratio(libcurl.engineGet.median(), nullGet_.median()), 2)
            << ", download / sendfile server via the client "
            << fixed(ratio(libcurl.engineGet.median(), fileGet_.median()), 2) << ", upload / disk write+fsync "
            << fixed(ratio(libcurl.enginePost.median(), disk_.median()), 2) << "\n";
        // The client's name is the text after the last ", " of the series name, for example
        // "libcurl" or "curl command".
        for (const ClientFigures& f : figures_)
            out << "Engine CPU per GiB downloaded / nginx's, " << f.engineGetCpu.name.substr(f.engineGetCpu.name.rfind(", ") + 2)
                << ": " << fixed(ratio(f.engineGetCpu.median(), f.nginxGetCpu.median()), 2) << "\n";
        out << '\n';
        printTargets(out, targets);
        const bool allMet = std::all_of(targets.begin(), targets.end(), [](const TargetLine& t) { return t.met; });
        // With --smoke, lines that are not byte checks are ignored, so a low figure alone cannot
        // fail the run.
        if (o_.smoke) {
            // A short run on a shared machine: figures are noise, the bytes are not.
            const bool checksMet = std::all_of(targets.begin(), targets.end(),
                                               [](const TargetLine& t) { return !t.check || t.met; });
            out << (checksMet ? "\nsmoke run: every path works and every byte arrived (figures not judged)\n"
                              : "\nsmoke run: a byte check FAILED\n");
            return checksMet ? 0 : 1;
        }
        out << (allMet ? "\nall targets met\n" : "\nsome targets MISSED\n");
        return allMet ? 0 : 1;
    }

    // Must run before runAll, so the recorded peak is that of the engine before any transfer.
    void noteIdleMemory() { idlePeakMiB_ = engine_.memory().peakKiB / 1024.0; }

private:
    // A zero or negative denominator gives 0 instead of a division by zero or a negative ratio.
    static double ratio(double a, double b) { return b > 0 ? a / b : 0; }
    // Scales CPU seconds to a 1 GiB transfer: 0.5 s for 1024 MiB gives 0.5, and 0.5 s for 512 MiB
    // gives 1.0.
    double perGiB(double cpuSeconds) const { return cpuSeconds * static_cast<double>(kMiB * 1024) / static_cast<double>(size_); }

    void printUploadNotes(std::ostream& out, const Series& afterReply, const Series& afterSync) const
    {
        int leftovers = 0;
        int unansweredExpect = 0;
        for (const UploadCheck& c : checks_) {
            if (!c.note.empty())
                out << "note: " << c.note << '\n';
            leftovers += c.leftovers;
            // An upload counts as unanswered when no "100 Continue" line showed up in its reply
            // headers; this covers libcurl uploads as well as curl uploads.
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
        // False as soon as any single reset failed, since engineUploadOnce never sets it back to
        // true.
        if (!hwmResettable_)
            out << "note: VmHWM could not be reset before each upload; the peak covers the engine's whole life\n";
    }

    // The deadline is checked under the step's label before the step runs, and the result is
    // printed as MB/s, the unit of every step measured here.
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

    // The server's CPU time over the transfer goes into `cpu`, per GiB.
    double download(const Client& client, const std::string& url, Series* cpu = nullptr)
    {
        // Only an engine URL reads the engine's CPU time; any other URL reads nginx's, which only
        // matters when a cpu series is passed, as it is for the nginx and engine downloads alone.
        const bool throughEngine = url == engineDownloadUrl_;
        auto serverCpu = [&] { return throughEngine ? engine_.cpuSeconds() : nginx_.cpuSeconds(); };
        const double cpuBefore = cpu ? serverCpu() : 0;
        const Transfer t = client.get(url);
        // A wrong status or a body of the wrong length throws and ends the whole benchmark instead
        // of recording a figure.
        if (t.status != 200 || t.bodyBytes != size_)
            throw BenchError("GET " + url + " (" + client.name + "): status " + std::to_string(t.status) + ", " +
                             std::to_string(t.bodyBytes) + " of " + std::to_string(size_) + " bytes");
        // The server is checked after the transfer, so a crash reported as a short body still
        // shows the right log.
        if (throughEngine)
            requireEngineRunning("a download");
        else if (url == nginxDownloadUrl_ && !nginx_.running())
            throw BenchError("nginx ended during a download; its log:\n" + nginx_.logTail());
        if (cpu)
            cpu->values.push_back(perGiB(serverCpu() - cpuBefore));
        return megabytesPerSecond(size_, t.seconds);
    }

    double nullUploadOnce(const Client& client)
    {
        const Transfer t = client.postFile(nullUploadUrl_, folder_.payload);
        // Besides status 200, the reply text must equal kUploadReply and the null server must
        // report no failure of its own.
        if (t.status != 200 || t.replyText != kUploadReply || !null_.failure().empty())
            throw BenchError("null server upload (" + client.name + "): status " + std::to_string(t.status) + " " +
                             null_.failure());
        return megabytesPerSecond(size_, t.seconds);
    }

    // The order matters: sync first, then the I/O counters, the VmHWM reset and the CPU time, all
    // taken just before the upload, so that only this upload falls between the two readings.
    double engineUploadOnce(const Client& client, Series& cpu)
    {
        // Earlier writes (payload, disk probe, last upload) must not count here.
        scratch_.syncFileSystem();
        const ProcessIo before = engine_.io();
        // resetPeakMemory stands on the left of &&, so it is still called on every upload after
        // one reset has failed.
        hwmResettable_ = engine_.resetPeakMemory() && hwmResettable_;
        const double cpuBefore = engine_.cpuSeconds();

        const Transfer t = client.postFile(engineUploadUrl_, folder_.payload);

        // I/O and memory are read right at the reply, before the second syncfs can change what
        // write_bytes shows.
        const ProcessIo atReply = engine_.io();
        const ProcessMemory memory = engine_.memory();
        cpu.values.push_back(perGiB(engine_.cpuSeconds() - cpuBefore));
        UploadCheck check;
        check.answeredContinue = t.interimContinue;
        // Leftovers are counted right after the reply, while temporary files from this upload
        // could still exist.
        check.leftovers = countTemporaryLeftovers(folder_.temp) + countTemporaryLeftovers(folder_.work);
        // Checked before the status, so a crash is reported with the engine's log instead of as a
        // bad status.
        requireEngineRunning("an upload");
        if (t.status != 200 || t.replyText != kUploadReply)
            throw BenchError("engine upload (" + client.name + "): status " + std::to_string(t.status) + " \"" +
                             t.replyText + "\"");

        // write_bytes is charged when pages are dirtied, so it should not lag
        // behind writeback; reading it again after syncfs shows whether it does.
        scratch_.syncFileSystem();
        const ProcessIo afterSync = engine_.io();
        const double uploaded = static_cast<double>(size_);
        check.peakMiB = memory.peakKiB / 1024.0;
        // For a 1024 MiB upload during which write_bytes grows by 1034 MiB, the ratio is about
        // 1.010.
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
        // Every stored file is removed whatever the count, so the next upload again starts from an
        // empty folder.
        for (const fs::path& p : stored)
            fs::remove(p);
        // The check is recorded even when it failed; report and printUploadNotes show the failure
        // instead of throwing.
        checks_.push_back(check);
        return megabytesPerSecond(size_, t.seconds);
    }

    // Timed downloads only count bytes; one more, untimed, compares every byte.
    bool downloadMatches(const std::string& url)
    {
        deadline_.check("the download check");
        PayloadMatcher matcher(folder_.payload);
        const Transfer t =
            libcurl_.get(url, deadline_, [&](const char* data, std::size_t n) { matcher.feed(data, n); });
        const bool identical = t.status == 200 && matcher.matchesWhole();
        if (!identical)
            progress(url + " differs: status " + std::to_string(t.status) + ", " + matcher.describeMismatch());
        return identical;
    }

    const Options& o_;
    const Deadline& deadline_;
    ScratchArea& scratch_;
    const EngineFolder& folder_;
    HttpClient& libcurl_;
    NullServer& null_;
    NginxServer& nginx_;
    EngineProcess& engine_;
    // The payload size in bytes, sizeMiB * kMiB; every transfer must move exactly this many body
    // bytes.
    const std::uint64_t size_;
    std::string nullUploadUrl_, nullDownloadUrl_, fileDownloadUrl_, engineUploadUrl_, engineDownloadUrl_,
        nginxDownloadUrl_;
    std::vector<Client> clients_;       // libcurl first
    std::vector<ClientFigures> figures_;  // one per client, in the same order

    Series disk_ {"disk write + fsync (same file system)", "MB/s", {}};
    Series sendfile_ {"sendfile over loopback TCP (raw recv)", "MB/s", {}};
    Series nullGet_ {"null server download (ceiling), libcurl", "MB/s", {}};
    Series fileGet_ {"sendfile HTTP server download, libcurl", "MB/s", {}};
    std::vector<UploadCheck> checks_;
    double idlePeakMiB_ = 0;
    // Starts true and only becomes false when a reset fails.
    bool hwmResettable_ = true;
    bool engineDownloadIdentical_ = false;
    bool nginxDownloadIdentical_ = false;
};

// Sets up in a fixed order: namespace, watchdog and deadline first, then the engine program and
// the port check before any scratch space is made, then payload, servers, engine, and only then
// the timed runs.
int run(const Options& o)
{
    if (o.ownNetns)
        enterOwnNetworkNamespace();  // before any thread exists
    armWatchdog("engine_bench", o.timeoutSeconds);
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

    // The result is ignored: with fewer than two cores nothing is planned, and both pinning calls
    // below then do nothing.
    if (o.pin)
        planCpuPlacement();
    HttpClient client;
    CurlCommand curlCommand(o.curl, scratch.root() / "curl");
    std::cout << "engine_bench: " << o.sizeMiB << " MiB, " << o.runs << " runs" << (o.smoke ? " (smoke run)" : "")
              << "\n"
              << "  engine   " << fs::absolute(o.engine).string() << '\n'
              << "  scratch  " << scratch.root().string() << " (" << scratch.fileSystemType() << ")\n"
              << "  network  127.0.0.1" << (o.ownNetns ? " in a private network namespace" : "") << '\n'
              << "  clients  " << client.version() << ", " << curlCommand.version() << '\n'
              << "  cores    " << std::thread::hardware_concurrency() << ": " << describeCpuPlacement() << '\n'
              << "  load     " << loadAverage() << " at the start\n";

    progress("writing the " + std::to_string(o.sizeMiB) + " MiB payload");
    writePayload(folder.payload, size, deadline);
    // Sync and then warm the page cache, so the first timed run neither waits on writeback of the
    // payload nor reads it cold from disk.
    scratch.syncFileSystem();
    warmPageCache(folder.payload);

    runOnServerCores();  // inherited by the null server's thread and the engine
    NullServer null(size, folder.payload);
    NginxServer nginx(o.nginx, folder.work / "wdoc", scratch.root() / "nginx");
    EngineProcess engine(o.engine, folder.work, folder.temp, scratch.root() / "engine.log");
    // Switches to the client core only after the three servers have started, so only the timed
    // clients on this thread run there.
    runOnClientCore();
    std::cout << "  nginx    " << nginx.version() << " on 127.0.0.1:" << nginx.port()
              << " (one worker, sendfile on, tcp_nopush on)\n";
    // The timed runs start only after the engine answers on its status URL.
    waitForEngine(engine, client, "http://127.0.0.1:8016/status", deadline);

    Bench bench(o, deadline, scratch, folder, client, curlCommand, null, nginx, engine);
    // Taken before the first transfer, so it shows the engine's peak memory while idle.
    bench.noteIdleMemory();
    bench.runAll();
    // The engine is stopped before report, which works only from the values already collected.
    engine.stop();
    std::cout << "  load     " << loadAverage() << " at the end\n";
    return bench.report(std::cout);
}

}  // namespace

// Any exception from option parsing or from the run, such as BenchError, ends the program with
// exit status 2 and its message on stderr.
int main(int argc, char** argv)
{
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "engine_bench: " << e.what() << '\n';
        return 2;
    }
}
