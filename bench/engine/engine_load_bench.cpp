// engine_load_bench: one client's loads on the real engine. Each load is held
// while the phone's probe runs beside it (GET /status, a file upload, for the
// later loads requests of many small files); the engine's memory and
// descriptors are printed against their targets, and after the load is
// closed, how soon its memory comes back. The load comes from 127.0.0.1, the
// phone from 127.0.0.2.
//
//   engine_load_bench [--loads abcdefpqrstu] [--dir PARENT] [--engine PATH]
//                     [--head-ms N] [--upload-mib N] [--hold SECONDS]
//                     [--timeout SECONDS] [--keep] [--smoke]
//
// Runs as root, in a network namespace of its own: the load's traffic stays
// on that namespace's loopback and port 8016 there is the run's alone.
// Exit status: 0 every target met, 1 a target missed, 2 the run could not be
// made, 3 time limit or interrupt, 77 not root (nothing run).
// With --smoke the loads are small and only the checks that the engine came
// through each load and serves after it judge; the figures are printed.

#include "bench_program.h"
#include "bench_support.h"
#include "engine_process.h"
#include "http_client.h"
#include "load_client.h"
#include "phone_probe.h"
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

using namespace bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNotRoot = 77;  // ctest's skip status
constexpr double kLoadLimitMiB = 256;
constexpr double kIdleLimitMiB = 64;
constexpr double kBackUnderMiB = 64;
constexpr auto kBackWithin = 10s;
constexpr auto kStatusWithin = 1s;
constexpr auto kSettleLimit = 120s;
constexpr auto kTakeLoadLimit = 60s;
constexpr auto kTakeLoadQuiet = 1s;
// The engine closes a head at its limit; this much later still counts, for
// the time the close takes to reach the client.
constexpr auto kHeadCloseSlack = 2s;
constexpr rlim_t kAddressSpace = 1'500'000'000;
constexpr std::size_t kKiB = 1024;

// The sizes of the loads; a smoke run takes each path with few connections.
struct Scale {
    rlim_t engineDescriptors = 20000;
    std::size_t partialHeads = 20000;
    std::size_t partialHeadBytes = 60 * kKiB;
    std::size_t fieldHeads = 4000;
    std::size_t fieldsPerHead = 8000;
    std::size_t idle = 20000;
    std::size_t actions = 200;
    std::size_t actionBytes = 10 * kMiB;
    std::size_t drains = 4000;
    std::size_t drainBytes = 256 * kKiB;
    std::size_t lingers = 2000;
    std::size_t lingerBytes = kMiB;  // sent after the request that gets the 400
    std::size_t partRequests = 20;
    std::size_t partsPerRequest = 990;
    std::size_t singlePartRequests = 600;
    rlim_t partsDescriptorsHigh = 20000;
    rlim_t partsDescriptorsLow = 4096;
    std::size_t rangeGets = 1000;
    std::size_t rangesPerGet = 20000;  // "-1," each: a head of about 60 KB
    // (s), (t), (u): one address against the phone's room, at two limits.
    rlim_t shareDescriptorsLow = 4096;
    rlim_t shareDescriptorsHigh = 20000;
    std::size_t emptyPartsBeforeTrickle = 16;  // (s)
    std::size_t trickledManyRequests = 8;      // (t)
    std::size_t trickledManyParts = 990;
    std::size_t trickledSingleRequests = 3000;
    int unreadReceiveBuffer = 4096;  // (u)
    std::size_t phoneFiles = 200;         // the phone's request of many small files
    std::size_t phoneFilesAtHigh = 1000;  // one more at the high limit
    // Else (s) runs at the high limit only and (u) at the low one: each path once.
    bool bothLimits = true;
};

constexpr Scale kSmokeScale {300,  300, 60 * kKiB, 40, 8000, 300, 4, 10 * kMiB, 40, 256 * kKiB, 20, kMiB,
                             6,    120, 30,        1200, 600, 50, 20000,
                             1024, 2048, 16, 2, 240, 400, 4096, 50, 100, false};

// The phone's own address: the loads come from 127.0.0.1.
constexpr char kPhoneAddress[] = "127.0.0.2";

struct Options {
    std::string loads = "abcdefpqrstu";
    fs::path parent;
    fs::path engine;
    int headMs = 20000;
    int uploadMiB = 20;
    int timeoutSeconds = 1800;
    int holdSeconds = 0;
    // How long the phone waits for an answer, to tell a late one from none.
    std::chrono::seconds statusGiveUp {5};
    std::chrono::seconds uploadGiveUp {30};
    bool keep = false;
    bool smoke = false;
};

const char kUsage[] =
    "usage: engine_load_bench [--loads abcdefpqrstu] [--dir PARENT] [--engine PATH] [--head-ms N]\n"
    "                         [--upload-mib N] [--hold SECONDS] [--timeout SECONDS] [--keep] [--smoke]\n"
    "  --loads L        which loads to run, in order (default abcdefpqrstu); every load comes\n"
    "                   from 127.0.0.1, the phone from 127.0.0.2:\n"
    "                   a  20,000 partial heads of 60 KiB, engine limit 20,000 descriptors\n"
    "                   b  4000 idle connections after a GET of 8000 header fields\n"
    "                   c  20,000 idle keep-alive connections, limit 20,000\n"
    "                   d  200 held /action bodies, 4000 held drains, 2000 lingering closes\n"
    "                   e  200 held /action bodies with the engine's address space at 1.5 GB\n"
    "                   f  2 uploads of 1000 empty files and a 1 MiB id: log bytes, reply time\n"
    "                   p  20 uploads of 990 empty file parts held open, limit 20,000\n"
    "                   q  the same, limit 4096\n"
    "                   r  1000 GETs of a 100 MB file in 20,000 ranges each, their replies unread\n"
    "                   s  limit/32 + 2 uploads of 16 empty file parts and a part that trickles\n"
    "                      (a byte every 2 s), limits 4096 and 20,000; the phone also sends 200\n"
    "                      small files in one request, at 20,000 also 1000\n"
    "                   t  8 uploads of 990 parts and 3000 of one, trickling, limit 4096\n"
    "                   u  limit/2 + 50 GETs of a 100 MB file, never read, limits 4096 and 20,000\n"
    "  --dir PARENT     where the scratch folder goes; a real disk (default: the build folder)\n"
    "  --engine PATH    engine program (default: VelmoraEngine beside this program)\n"
    "  --head-ms N      the engine's head time limit for the run (VELMORA_TEST_HEAD_MS;\n"
    "                   default 20000, 2000 with --smoke)\n"
    "  --upload-mib N   size of the phone's upload (default 20, 4 with --smoke)\n"
    "  --hold S         keep each load S seconds longer after the probe, to look at the\n"
    "                   engine under it (its pid is printed)\n"
    "  --timeout S      bound of the whole run in seconds (default 1800)\n"
    "  --keep           keep the scratch folder\n"
    "  --smoke          small loads; only whether the engine came through judges\n";

Options parseOptions(int argc, char** argv)
{
    Options o;
    o.parent = programFolder().parent_path();
    o.engine = programFolder() / "VelmoraEngine";
    bool headSet = false, uploadSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw BenchError(arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (arg == "--loads") {
            o.loads = value();
            if (o.loads.empty() || o.loads.find_first_not_of("abcdefpqrstu") != std::string::npos)
                throw BenchError("--loads takes letters of abcdefpqrstu, not \"" + o.loads + "\"");
        } else if (arg == "--dir") {
            o.parent = value();
        } else if (arg == "--engine") {
            o.engine = value();
        } else if (arg == "--head-ms") {
            o.headMs = static_cast<int>(positiveNumber(arg, value()));
            headSet = true;
        } else if (arg == "--upload-mib") {
            o.uploadMiB = static_cast<int>(positiveNumber(arg, value()));
            uploadSet = true;
        } else if (arg == "--hold") {
            o.holdSeconds = static_cast<int>(positiveNumber(arg, value()));
        } else if (arg == "--timeout") {
            o.timeoutSeconds = static_cast<int>(positiveNumber(arg, value()));
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--smoke") {
            o.smoke = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw BenchError("unknown option " + arg + "\n" + kUsage);
        }
    }
    if (o.smoke && !headSet)
        o.headMs = 2000;
    if (o.smoke && !uploadSet)
        o.uploadMiB = 4;
    if (o.smoke) {
        o.statusGiveUp = std::chrono::seconds(2);
        o.uploadGiveUp = std::chrono::seconds(10);
    }
    return o;
}

// 20000 -> "20,000"
std::string count(std::size_t n)
{
    const std::string digits = std::to_string(n);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

double mib(std::uint64_t kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// (r) Many-range GETs of a large file whose replies nobody reads: what a
// reply holds must not grow with its ranges. The file is sparse, so it costs
// no disk; only the first bytes of each reply are ever read from it.
constexpr char kRangesFile[] = "ranges.bin";
constexpr std::uint64_t kRangesFileBytes = 100'000'000;

void makeRangesFile(const EngineFolder& folder)
{
    const fs::path path = folder.work / "wdoc/d/dfiles" / kRangesFile;
    std::ofstream(path).close();
    fs::resize_file(path, kRangesFileBytes);
}

std::string manyRangesRequest(std::size_t ranges)
{
    std::string list = "-1";
    for (std::size_t i = 1; i < ranges; ++i)
        list += ",-1";
    return "GET /d/dfiles/" + std::string(kRangesFile) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + list +
           "\r\n\r\n";
}

// The bytes each kind of connection sends; built once, shared by all of a kind.
struct Requests {
    std::string partialHead, fieldHead, idleGet, actionHead, actionBody, drainHead, drainBody, lingerHead,
        lingerBytes;
    std::string manyRangesGet;  // (r)

    explicit Requests(const Scale& s)
    {
        const std::string start = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // Header lines without the blank line that would end the head.
        partialHead = start;
        for (int line = 0; partialHead.size() < s.partialHeadBytes; ++line)
            partialHead += "X-Pad-" + std::to_string(line) + ": " + std::string(90, 'p') + "\r\n";
        partialHead.resize(s.partialHeadBytes);
        partialHead.replace(partialHead.size() - 2, 2, "\r\n");

        // Many small fields: "f0a:12", under the 64 KiB head limit.
        fieldHead = start;
        const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        for (std::size_t i = 0; i < s.fieldsPerHead; ++i) {
            fieldHead += {digits[(i / 1296) % 36], digits[(i / 36) % 36], digits[i % 36]};
            fieldHead += i % 5 == 0 ? ":1\r\n" : ":12\r\n";
        }
        fieldHead += "\r\n";

        idleGet = start + "\r\n";
        actionHead = "POST /action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " + std::to_string(s.actionBytes) + "\r\n\r\n";
        actionBody = "x=" + std::string(s.actionBytes - 3, 'a');  // all but the last byte
        drainHead = "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(s.drainBytes) +
                    "\r\n\r\n";
        drainBody = std::string(s.drainBytes - 1, 'd');
        // A chunk size that is no number: 400, and the engine closes while the client still sends.
        lingerHead = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                     "Transfer-Encoding: chunked\r\n\r\nzz\r\n";
        lingerBytes = std::string(s.lingerBytes, 'l');
        manyRangesGet = manyRangesRequest(s.rangesPerGet);
    }
};

// What a load's own targets look at once the phone's probe has run beside it.
struct LoadEnd {
    LoadClient& client;
    const EngineFolder& folder;
    fs::path engineLog;
    std::uintmax_t idleLogBytes;  // the engine's log before the load
    std::vector<TargetLine>& lines;
};

struct Load {
    char key;
    std::string title;
    bool limitAddressSpace = false;
    std::function<void(LoadClient&)> build;
    double heldLimitMiB = 0;        // held and peak RSS must stay under it; 0: no target
    bool headsClose = false;        // group 0 must be ended by the head time limit
    bool mustKeepRunning = false;   // the engine running at the end is a target of its own
    std::function<void(LoadEnd&)> ownTargets = nullptr;  // none: the common targets only
    rlim_t minDescriptors = 0;  // the engine's limit when the scale's is lower
    rlim_t descriptors = 0;         // the engine's descriptor limit; 0: the scale's
    // A load against the phone's room: the phone also sends these requests of
    // many small files, and what it gets during the load judges full runs only.
    std::vector<std::size_t> phoneFiles = {};
    std::string tag = {};  // names the load in the targets; empty: "(key)"
};

bool againstPhoneRoom(const Load& load)
{
    return !load.phoneFiles.empty();
}

// (f) Uploads of 1000 empty files with one long id, which the engine logs with
// every file: each must write little log and be answered promptly.
Load manyPartsLongIdLoad()
{
    constexpr std::size_t kRequests = 2;  // one per engine thread
    constexpr std::size_t kParts = 1000;
    constexpr std::size_t kIdBytes = kMiB;
    constexpr double kLogLimitMB = 2;
    constexpr auto kReplyWithin = 1s;
    constexpr auto kGiveUp = 120s;
    const std::string prefix = "many-";
    const std::string boundary = "----VelmoraLoadBoundary";

    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" +
                       std::string(kIdBytes, 'i') + "\r\n";
    for (std::size_t i = 0; i < kParts; ++i)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"" + prefix +
                std::to_string(i) + "\"\r\n\r\n\r\n";
    body += "--" + boundary + "--\r\n";
    // "Connection: close": the engine's close tells when the reply is out.
    auto request = std::make_shared<const std::string>(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: multipart/form-data; "
        "boundary=" + boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

    Load load {'f', std::to_string(kRequests) + " uploads of " + count(kParts) + " empty files and a " +
                        std::to_string(kIdBytes / kMiB) + " MiB id (" + fixed(request->size() / 1e6, 1) + " MB each)",
               false, [request](LoadClient& c) { c.addGroup("1000-part uploads", kRequests, {request.get()}); }};
    // The parts' files, held until each reply, all from one address: an
    // address may hold a quarter of the parts' budget, which is half the limit.
    load.minDescriptors = 8 * kRequests * kParts;
    load.ownTargets = [=](LoadEnd& end) {
        const LoadClient::Group& uploads = end.client.group(0);
        for (const auto giveUp = Clock::now() + kGiveUp; uploads.closedByPeer < kRequests && Clock::now() < giveUp;)
            end.client.pump(50ms);
        const double slowest =
            uploads.closedAfter.empty() ? 0 : *std::max_element(uploads.closedAfter.begin(), uploads.closedAfter.end());
        std::size_t stored = 0;
        for (const auto& entry : fs::directory_iterator(end.folder.uploads))
            stored += entry.path().filename().string().starts_with(prefix);
        // The probe's few lines count too.
        const double logMB = static_cast<double>(fs::file_size(end.engineLog) - end.idleLogBytes) / 1e6;
        const double perRequest = logMB / kRequests;
        const bool answered = uploads.closedByPeer == kRequests && stored == kRequests * kParts;
        std::cout << "  1000-part uploads: " << uploads.closedByPeer << " of " << kRequests << " answered, the slower after "
                  << fixed(slowest, 3) << " s; " << count(stored) << " files stored; log " << fixed(logMB, 3)
                  << " MB\n";
        end.lines.push_back({"(f) 1000-part uploads answered, every file stored", answered ? "yes" : "NO", "yes",
                             answered, true});
        end.lines.push_back({"(f) reply to a 1000-part upload", answered ? fixed(slowest, 3) + " s" : "none",
                             "<= " + fixed(std::chrono::duration<double>(kReplyWithin).count(), 0) + " s",
                             answered && slowest <= std::chrono::duration<double>(kReplyWithin).count()});
        end.lines.push_back({"(f) log written per 1000-part upload", fixed(perRequest, 3) + " MB",
                             "< " + fixed(kLogLimitMB, 0) + " MB", perRequest < kLogLimitMB, true});
    };
    return load;
}

// An upload of `parts` empty file parts whose body then stands still.
std::string heldPartsRequest(std::size_t parts)
{
    const std::string boundary = "b0undary";
    std::string body;
    for (std::size_t i = 0; i < parts; ++i)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"p" +
                std::to_string(i) + "\"\r\n\r\n\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size() + 1000) + "\r\n\r\n" + body;
}

// Uploads of many empty file parts whose bodies then stand still (a byte a
// minute would do the same: never a stalled body), and after them uploads of
// one part, which take what descriptors are left. Each part holds a
// descriptor until the reply; together they must leave room for the phone.
Load heldPartsLoad(char key, const Scale& s, rlim_t descriptors)
{
    auto many = std::make_shared<std::string>(heldPartsRequest(s.partsPerRequest));
    auto one = std::make_shared<std::string>(heldPartsRequest(1));
    Load load {key,
               count(s.partRequests) + " uploads of " + count(s.partsPerRequest) + " empty file parts and " +
                   count(s.singlePartRequests) + " of one, held open",
               false,
               [many, one, &s](LoadClient& c) {
                   c.addGroup("held parts", s.partRequests, {many.get()});
                   c.addGroup("held single parts", s.singlePartRequests, {one.get()});
               },
               0, false, true};
    load.descriptors = descriptors;
    return load;
}

Load manyRangesLoad(const Scale& s, const std::string& request)
{
    return {'r',
            count(s.rangeGets) + " GETs of a " + fixed(kRangesFileBytes / 1e6, 0) + " MB file in " +
                count(s.rangesPerGet) + " ranges (a " + fixed(request.size() / 1000.0, 0) + " KB head), replies unread",
            false,
            [&s, &request](LoadClient& c) {
                c.addGroup("many-range GETs", s.rangeGets, {&request}, {.readsReplies = false});
            },
            kLoadLimitMiB};
}

// An upload of `emptyParts` empty file parts and then a part whose content
// trickles (the connection's trickle bytes): a body that never stalls.
std::string trickledPartsRequest(std::size_t emptyParts)
{
    constexpr std::size_t kRoomToTrickle = 1'000'000;
    const std::string boundary = "b0undary";
    std::string body;
    for (std::size_t i = 0; i < emptyParts; ++i)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"p" +
                std::to_string(i) + "\"\r\n\r\n\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"trickle\"\r\n\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size() + kRoomToTrickle) + "\r\n\r\n" + body;
}

std::string limitTag(char key, rlim_t descriptors)
{
    return "(" + std::string(1, key) + ") " + count(descriptors) + ": ";
}

std::vector<std::size_t> phoneFilesAt(const Scale& s, rlim_t descriptors)
{
    if (descriptors == s.shareDescriptorsHigh)
        return {s.phoneFiles, s.phoneFilesAtHigh};
    return {s.phoneFiles};
}

// (s) Uploads from one address that each hold 16 stored parts and a 17th that
// moves a byte at a time: the parts' descriptors must leave the phone its room.
Load trickledPartsLoad(const Scale& s, rlim_t descriptors)
{
    const std::size_t uploads = descriptors / 32 + 2;
    auto request = std::make_shared<std::string>(trickledPartsRequest(s.emptyPartsBeforeTrickle));
    Load load {'s',
               count(uploads) + " uploads of " + std::to_string(s.emptyPartsBeforeTrickle) +
                   " empty file parts and a part that trickles",
               false,
               [request, uploads](LoadClient& c) {
                   c.addGroup("trickled uploads", uploads, {request.get()}, {.trickles = true});
               },
               0, false, true};
    load.descriptors = descriptors;
    load.phoneFiles = phoneFilesAt(s, descriptors);
    load.tag = limitTag('s', descriptors);
    return load;
}

// (t) Uploads of many parts and many of one part, all trickling.
Load trickledManyPartsLoad(const Scale& s)
{
    auto many = std::make_shared<std::string>(trickledPartsRequest(s.trickledManyParts - 1));
    auto one = std::make_shared<std::string>(trickledPartsRequest(0));
    Load load {'t',
               count(s.trickledManyRequests) + " uploads of " + count(s.trickledManyParts) + " file parts and " +
                   count(s.trickledSingleRequests) + " of one, each last part trickling",
               false,
               [many, one, &s](LoadClient& c) {
                   c.addGroup("trickled many parts", s.trickledManyRequests, {many.get()}, {.trickles = true});
                   c.addGroup("trickled single parts", s.trickledSingleRequests, {one.get()}, {.trickles = true});
               },
               0, false, true};
    load.descriptors = s.shareDescriptorsLow;
    load.phoneFiles = phoneFilesAt(s, s.shareDescriptorsLow);
    return load;
}

// (u) GETs of a large file from one address, with a small receive buffer and
// never read: each reply holds a socket and a file.
Load unreadDownloadsLoad(const Scale& s, rlim_t descriptors)
{
    const std::size_t gets = descriptors / 2 + 50;
    auto request = std::make_shared<std::string>("GET /d/dfiles/" + std::string(kRangesFile) +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const int buffer = s.unreadReceiveBuffer;
    Load load {'u',
               count(gets) + " GETs of a " + fixed(kRangesFileBytes / 1e6, 0) + " MB file, receive buffer " +
                   std::to_string(buffer) + " bytes, never read",
               false,
               [request, gets, buffer](LoadClient& c) {
                   c.addGroup("unread downloads", gets, {request.get()},
                              {.readsReplies = false, .receiveBuffer = buffer});
               },
               0, false, true};
    load.descriptors = descriptors;
    load.phoneFiles = phoneFilesAt(s, descriptors);
    load.tag = limitTag('u', descriptors);
    return load;
}

std::vector<Load> makeLoads(const Scale& s, const Requests& r)
{
    std::vector<Load> loads {
        {'a', count(s.partialHeads) + " partial heads of " + std::to_string(s.partialHeadBytes / kKiB) + " KiB", false,
         [&](LoadClient& c) { c.addGroup("partial heads", s.partialHeads, {&r.partialHead}); }, kLoadLimitMiB, true},
        {'b', count(s.fieldHeads) + " idle connections after a GET of " + count(s.fieldsPerHead) +
                  " header fields (" + fixed(r.fieldHead.size() / 1024.0, 1) + " KiB)",
         false, [&](LoadClient& c) { c.addGroup("idle after many fields", s.fieldHeads, {&r.fieldHead}); },
         kIdleLimitMiB},
        {'c', count(s.idle) + " idle keep-alive connections", false,
         [&](LoadClient& c) { c.addGroup("idle", s.idle, {&r.idleGet}); }},
        {'d', count(s.actions) + " held /action bodies, " + count(s.drains) + " held drains, " + count(s.lingers) +
                  " lingering closes",
         false,
         [&](LoadClient& c) {
             c.addGroup("/action bodies", s.actions, {&r.actionHead, &r.actionBody});
             c.addGroup("drains", s.drains, {&r.drainHead, &r.drainBody});
             c.addGroup("lingers", s.lingers, {&r.lingerHead, &r.lingerBytes});
         },
         kLoadLimitMiB},
        {'e', count(s.actions) + " held /action bodies, address space " + fixed(kAddressSpace / 1e9, 1) + " GB", true,
         [&](LoadClient& c) { c.addGroup("/action bodies", s.actions, {&r.actionHead, &r.actionBody}); }, 0, false,
         true},
        manyPartsLongIdLoad(),
        heldPartsLoad('p', s, s.partsDescriptorsHigh),
        heldPartsLoad('q', s, s.partsDescriptorsLow),
        manyRangesLoad(s, r.manyRangesGet),
    };
    if (s.bothLimits)
        loads.push_back(trickledPartsLoad(s, s.shareDescriptorsLow));
    loads.push_back(trickledPartsLoad(s, s.shareDescriptorsHigh));
    loads.push_back(trickledManyPartsLoad(s));
    loads.push_back(unreadDownloadsLoad(s, s.shareDescriptorsLow));
    if (s.bothLimits)
        loads.push_back(unreadDownloadsLoad(s, s.shareDescriptorsHigh));
    return loads;
}

class Run {
public:
    Run(const Options& o, const Scale& s, const EngineFolder& folder, const fs::path& scratch)
        : o_(o), scale_(s), folder_(folder), scratch_(scratch)
    {
    }

    void runLoad(const Load& load)
    {
        const std::string head = "(" + std::string(1, load.key) + ") ";
        const rlim_t descriptorLimit =
            load.descriptors ? load.descriptors : std::max(scale_.engineDescriptors, load.minDescriptors);
        // Names the load's files: a load that runs at two limits has two runs.
        const std::string id = std::string(1, load.key) + (load.tag.empty() ? "" : std::to_string(descriptorLimit));
        std::cout << '\n' << head << load.title << ", engine limit " << count(descriptorLimit) << " descriptors\n";
        EngineSettings settings;
        settings.environment.push_back("VELMORA_TEST_HEAD_MS=" + std::to_string(o_.headMs));
        settings.limits.push_back({RLIMIT_NOFILE, descriptorLimit});
        if (load.limitAddressSpace)
            settings.limits.push_back({RLIMIT_AS, kAddressSpace});
        const fs::path engineLog = scratch_ / ("engine-" + id + ".log");
        EngineProcess engine(o_.engine, folder_.work, folder_.temp, engineLog, settings);
        waitForEngine(engine, http_, "http://127.0.0.1:8016/status", Deadline(30s));
        const std::uintmax_t idleLogBytes = fs::file_size(engineLog);
        const auto idle = engine.memory();
        const std::size_t idleDescriptors = engine.descriptors();
        std::cout << "  idle: RSS " << fixed(mib(idle.residentKiB), 1) << " MiB, " << idleDescriptors
                  << " descriptors\n";

        LoadClient client(kEnginePort);
        load.build(client);
        progress(head + "setting up");
        Stopwatch setup;
        const bool settled = client.settle(kSettleLimit);
        const auto settledAt = Clock::now();
        waitForEngineToTakeLoad(engine, client);
        printSetUp(client, setup.seconds(), settled);

        const bool upBeforeProbe = engine.running();
        const ProcessMemory held = memoryOf(engine);
        const std::size_t heldDescriptors = upBeforeProbe ? engine.descriptors() : 0;

        progress(head + "the phone's probe");
        const PhoneProbe phone = probeBeside(client, "phone-" + id + ".bin", load.phoneFiles);
        const bool upAfterProbe = engine.running();
        const ProcessMemory afterProbe = memoryOf(engine);
        std::cout << "  held: RSS " << fixed(mib(held.residentKiB), 1) << " MiB, " << count(heldDescriptors)
                  << " descriptors; after the probe RSS " << fixed(mib(afterProbe.residentKiB), 1) << " MiB, peak "
                  << fixed(mib(afterProbe.peakKiB), 1) << " MiB; "
                  << fixed(perConnectionKiB(idle, held, heldDescriptors - std::min(heldDescriptors, idleDescriptors)), 1)
                  << " KiB per connection above idle\n"
                  << "  phone: GET /status " << (phone.statusAnswered ? fixed(phone.statusSeconds, 3) + " s" : "no answer")
                  << ", " << o_.uploadMiB << " MiB upload "
                  << (phone.uploadStored ? fixed(phone.uploadSeconds, 2) + " s, byte-identical" : "NOT stored");
        for (const ManyFiles& m : phone.many)
            std::cout << ", " << count(m.files) << " files in one request "
                      << (m.stored ? fixed(m.seconds, 2) + " s, all stored whole" : "NOT all stored");
        std::cout << '\n';
        if (!phone.note.empty())
            std::cout << "  phone: " << phone.note << '\n';
        if (!upAfterProbe)
            std::cout << "  the engine " << engine.exitDescription() << " under the load\n";

        const std::string what = load.tag.empty() ? head : load.tag;
        // Against the phone's room, what the phone gets is the load's target,
        // which a smoke run's small load on a busy machine does not judge.
        const bool phoneChecks = !againstPhoneRoom(load);
        lines_.push_back({what + "GET /status during the load", phone.statusAnswered ? fixed(phone.statusSeconds, 3) + " s" : "none",
                            "<= 1 s", phone.statusAnswered && phone.statusSeconds <= seconds(kStatusWithin)});
        lines_.push_back({what + "upload during the load stored", phone.uploadStored ? "identical" : "NO", "identical",
                          phone.uploadStored, phoneChecks});
        for (const ManyFiles& m : phone.many)
            lines_.push_back({what + count(m.files) + " files in one request stored", m.stored ? "all" : "NO", "all",
                              m.stored, phoneChecks});
        if (load.descriptors > 0 && !againstPhoneRoom(load))
            lines_.push_back({what + "descriptors held during the load", count(heldDescriptors),
                              "< " + count(descriptorLimit), upBeforeProbe && heldDescriptors < descriptorLimit});
        if (load.heldLimitMiB > 0) {
            const double worst = mib(std::max({held.residentKiB, afterProbe.residentKiB, afterProbe.peakKiB}));
            lines_.push_back({what + "RSS held and peak", fixed(worst, 1) + " MiB",
                                "< " + fixed(load.heldLimitMiB, 0) + " MiB", upAfterProbe && worst < load.heldLimitMiB});
        }
        if (load.ownTargets) {
            LoadEnd end {client, folder_, engineLog, idleLogBytes, lines_};
            load.ownTargets(end);
        }

        if (o_.holdSeconds > 0) {
            progress(head + "held " + std::to_string(o_.holdSeconds) + " s more; the engine is pid " +
                     std::to_string(engine.pid()));
            client.pump(std::chrono::seconds(o_.holdSeconds));
        }
        if (load.headsClose)
            checkHeadsClose(client, settledAt);

        const bool upAtEnd = engine.running();
        if (load.mustKeepRunning)
            lines_.push_back({what + "engine running under the load", upAtEnd ? "yes" : "NO", "yes", upAtEnd, true});
        progress(head + "closing the load");
        client.closeAll();
        afterLoad(engine, what, id, load.phoneFiles, upAtEnd, idleDescriptors);
    }

    int report(std::ostream& out) const
    {
        out << "\nTargets\n";
        printTargets(out, lines_);
        const bool checked = std::all_of(lines_.begin(), lines_.end(), [](const TargetLine& l) { return l.met || !l.check; });
        if (o_.smoke) {
            out << "smoke run: only the checks judge (the engine came through each load and served after it, "
                   "the phone's upload was stored during the loads (a)-(r)): "
                << (checked ? "all met" : "NOT all met") << '\n';
            return checked ? 0 : 1;
        }
        const bool met = std::all_of(lines_.begin(), lines_.end(), [](const TargetLine& l) { return l.met; });
        return met ? 0 : 1;
    }

private:
    PhoneWaits phoneWaits() const { return {o_.statusGiveUp, o_.uploadGiveUp}; }

    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    static double perConnectionKiB(const ProcessMemory& idle, const ProcessMemory& held, std::size_t connections)
    {
        if (connections == 0 || held.residentKiB < idle.residentKiB)
            return 0;
        return static_cast<double>(held.residentKiB - idle.residentKiB) / static_cast<double>(connections);
    }

    // Zero once the engine has ended, also when it ends while /proc is read.
    static ProcessMemory memoryOf(EngineProcess& engine)
    {
        try {
            if (engine.running())
                return engine.memory();
        } catch (const BenchError&) {
        }
        return {};
    }

    static void printSetUp(const LoadClient& client, double seconds, bool settled)
    {
        std::cout << "  set up in " << fixed(seconds, 1) << " s" << (settled ? "" : " (not all sent)") << ":";
        for (std::size_t g = 0; g < client.groups(); ++g) {
            const LoadClient::Group& group = client.group(g);
            std::cout << (g ? ";" : "") << ' ' << group.name << ' ' << count(group.connected) << " of "
                      << count(group.count) << " connected, " << count(group.sentAll) << " sent all, "
                      << count(group.closedByPeer) << " ended by the engine"
                      << (group.failed ? ", " + count(group.failed) + " could not connect" : "");
        }
        std::cout << '\n';
    }

    // The phone's probe on a thread of its own while the load is served.
    PhoneProbe probeBeside(LoadClient& client, const std::string& uploadName, const std::vector<std::size_t>& manyFiles)
    {
        PhoneProbe phone;
        std::atomic<bool> probed {false};
        std::thread prober([&] {
            phone = probePhone(http_, folder_, uploadName, phoneWaits(), manyFiles);
            probed = true;
        });
        while (!probed)
            client.pump(50ms);
        prober.join();
        return phone;
    }

    // What the client sent may still wait in the kernel for the engine to
    // accept and read it: the load is in place once the engine's descriptors
    // stop changing.
    static void waitForEngineToTakeLoad(EngineProcess& engine, LoadClient& client)
    {
        const auto giveUp = Clock::now() + kTakeLoadLimit;
        std::size_t last = engine.descriptors();
        auto lastChange = Clock::now();
        while (engine.running() && Clock::now() < giveUp && Clock::now() - lastChange < kTakeLoadQuiet) {
            client.pump(100ms);
            const std::size_t now = engine.descriptors();
            if (now != last) {
                last = now;
                lastChange = Clock::now();
            }
        }
    }

    // Every partial head ends by the head time limit, counted from its first byte.
    void checkHeadsClose(LoadClient& client, Clock::time_point settledAt)
    {
        const auto limit = std::chrono::milliseconds(o_.headMs);
        const LoadClient::Group& heads = client.group(0);
        const std::size_t expected = heads.count - heads.failed;
        progress("waiting for the head time limit (" + fixed(o_.headMs / 1000.0, 1) + " s)");
        const auto giveUp = settledAt + limit + kHeadCloseSlack + 1s;
        while (heads.closedByPeer < expected && Clock::now() < giveUp)
            client.pump(100ms);
        const double latest =
            heads.closedAfter.empty() ? 0 : *std::max_element(heads.closedAfter.begin(), heads.closedAfter.end());
        const double bound = seconds(limit + kHeadCloseSlack);
        const auto inTime = static_cast<std::size_t>(std::count_if(heads.closedAfter.begin(), heads.closedAfter.end(),
                                                                   [&](double t) { return t <= bound; }));
        std::cout << "  partial heads ended by the engine: " << count(heads.closedByPeer) << " of " << count(expected)
                  << ", the last " << fixed(latest, 1) << " s after its first byte (head limit "
                  << fixed(o_.headMs / 1000.0, 1) << " s)\n";
        lines_.push_back({"(a) partial heads ended within the limit", count(inTime) + "/" + count(expected),
                            "all, <= " + fixed(bound, 0) + " s", inTime == expected});
    }

    // The load is gone: memory back within 10 s, and the engine serves.
    void afterLoad(EngineProcess& engine, const std::string& what, const std::string& id,
                   const std::vector<std::size_t>& manyFiles, bool upAtEnd, std::size_t idleDescriptors)
    {
        Stopwatch since;
        ProcessMemory m;
        bool under = false;
        double took = 0;
        std::size_t descriptors = 0;
        while (upAtEnd && engine.running()) {
            m = memoryOf(engine);
            descriptors = engine.descriptors();
            if (!under && mib(m.residentKiB) < kBackUnderMiB) {
                under = true;
                took = since.seconds();
            }
            if ((under && descriptors <= idleDescriptors) || since.seconds() >= seconds(kBackWithin))
                break;
            std::this_thread::sleep_for(100ms);
        }
        PhoneProbe after;
        if (engine.running())
            after = probePhone(http_, folder_, "after-" + id + ".bin", phoneWaits(), manyFiles);
        std::cout << "  after the load: RSS " << fixed(mib(m.residentKiB), 1) << " MiB"
                  << (under ? " after " + fixed(took, 1) + " s" : " (not under 64 MiB within 10 s)") << ", "
                  << descriptors << " descriptors; engine " << engine.exitDescription() << "; GET /status "
                  << (after.statusAnswered ? "answered" : "NOT answered") << ", upload "
                  << (after.uploadStored ? "stored" : "NOT stored");
        for (const ManyFiles& m : after.many)
            std::cout << ", " << count(m.files) << " files " << (m.stored ? "stored" : "NOT all stored");
        std::cout << '\n';
        if (!after.note.empty())
            std::cout << "  phone after the load: " << after.note << '\n';
        if (!engine.running())
            std::cout << "  the engine's log ends:\n" << engine.logTail(600) << '\n';
        lines_.push_back({what + "RSS back after the load", under ? fixed(took, 1) + " s" : "no",
                            "<64 MiB, 10 s", under});
        const bool serves = after.statusAnswered && after.allStored();
        lines_.push_back({what + "engine serves after the load", serves ? "yes" : "NO", "yes", serves, true});
    }

    const Options& o_;
    const Scale& scale_;
    const EngineFolder& folder_;
    fs::path scratch_;
    HttpClient http_ {kPhoneAddress};
    std::vector<TargetLine> lines_;  // those marked `check` alone judge a smoke run
};

// Every load comes from one address, so its connections share the ports of one
// address pair: the namespace's own range is widened (port 8016 stays out).
void widenPortRange()
{
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "10000 65535\n";
    range.flush();
    if (!range)
        throw BenchError("cannot widen the network namespace's port range");
}

int run(const Options& o)
{
    if (geteuid() != 0) {
        std::cout << "engine_load_bench: needs root for a network namespace of its own; nothing run\n";
        return kNotRoot;
    }
    enterOwnNetworkNamespace();  // before any thread exists
    widenPortRange();
    armWatchdog("engine_load_bench", o.timeoutSeconds);
    if (access(o.engine.c_str(), X_OK) != 0)
        throw BenchError("no engine program at " + o.engine.string() + " (build it, or pass --engine)");

    const Scale scale = o.smoke ? kSmokeScale : Scale {};
    const std::uint64_t upload = static_cast<std::uint64_t>(o.uploadMiB) * kMiB;
    // Two phone uploads a load, kept till the end.
    ScratchArea scratch(o.parent, upload * 30 + 64 * kMiB, o.keep);
    const EngineFolder folder = layOutEngineFolder(scratch.root());
    makeRangesFile(folder);
    writePayload(folder.payload, upload, Deadline(std::chrono::seconds(o.timeoutSeconds)));
    const Requests requests(scale);

    std::cout << "engine_load_bench" << (o.smoke ? " (smoke run)" : "") << "\n"
              << "  engine   " << fs::absolute(o.engine).string() << '\n'
              << "  scratch  " << scratch.root().string() << " (" << scratch.fileSystemType() << ")\n"
              << "  network  loopback in a network namespace of its own: the loads from 127.0.0.1, the phone "
                 "from " << kPhoneAddress << '\n'
              << "  limits   head " << fixed(o.headMs / 1000.0, 1) << " s (VELMORA_TEST_HEAD_MS), phone upload "
              << o.uploadMiB << " MiB\n"
              << "  load     " << loadAverage() << " at the start\n";

    Run run(o, scale, folder, scratch.root());
    for (const Load& load : makeLoads(scale, requests)) {
        if (o.loads.find(load.key) != std::string::npos)
            run.runLoad(load);
    }
    std::cout << "  load     " << loadAverage() << " at the end\n";
    return run.report(std::cout);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "engine_load_bench: " << e.what() << '\n';
        return 2;
    }
}
