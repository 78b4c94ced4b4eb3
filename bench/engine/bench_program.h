// What the engine's benchmark programs share around their measurements: the
// program's folder, the run's watchdog, the engine's folder tree and its start.
#pragma once

#include "bench_support.h"
#include "engine_process.h"
#include "http_client.h"

#include <cstdint>
#include <string>

namespace bench {

constexpr std::uint16_t kEnginePort = 8016;
constexpr char kUploadReply[] = "PC: File(s) Uploaded";
constexpr char kStatusReply[] = "VelmoraHQ_Status_OK";
// The file a benchmark offers for download, in the engine's wdoc/d/dfiles/.
constexpr char kPayloadName[] = "payload.bin";

// The folder of the running program (the build's bin/).
fs::path programFolder();

// `text` as a positive whole number; `option` names it in the error.
long long positiveNumber(const std::string& option, const std::string& text);

// A hung transfer or a stuck engine must not keep the run going forever: after
// `seconds` (and a minute's slack), or on an interrupt, the engine is killed
// and the program ends with status 3. `program` names it in the message.
void armWatchdog(const char* program, int seconds);

// The load average of /proc/loadavg: other programs' load skews loopback figures.
std::string loadAverage();

// A line of progress on standard error.
void progress(const std::string& line);

// The web folder tree as the desktop program lays it out, with guards.
struct EngineFolder {
    fs::path work;
    fs::path uploads;
    fs::path payload;
    fs::path temp;
};

EngineFolder layOutEngineFolder(const fs::path& scratch);

// Waits until the engine answers GET /status (10 s at most); throws with its log otherwise.
void waitForEngine(EngineProcess& engine, HttpClient& client, const std::string& statusUrl,
                   const Deadline& deadline);

}  // namespace bench
