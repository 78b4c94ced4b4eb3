// The phone's side of a load run: what it asks of the engine while a load
// is held and after it, and what came of each request.
#pragma once

#include "bench_program.h"
#include "http_client.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// One request of many small files from the phone.
struct ManyFiles {
    std::size_t files = 0;
    bool stored = false;  // 200 and every file stored with its bytes
    double seconds = 0;
};

struct PhoneProbe {
    bool statusAnswered = false;
    double statusSeconds = 0;
    bool uploadStored = false;  // 200 and the stored file byte-identical
    double uploadSeconds = 0;
    std::vector<ManyFiles> many;
    std::string note;

    bool allStored() const;
};

// How long the phone waits for each answer, to tell a late one from none.
struct PhoneWaits {
    std::chrono::seconds status;
    std::chrono::seconds upload;
};

// What the phone does: GET /status, then an upload of the payload as `name`,
// then one request of each of `manyFiles` small files, each on a fresh connection.
PhoneProbe probePhone(HttpClient& http, const EngineFolder& folder, const std::string& name, const PhoneWaits& waits,
                      const std::vector<std::size_t>& manyFiles);

}  // namespace bench
