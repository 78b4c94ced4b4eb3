// The one HTTP client of every HTTP figure: libcurl with the same settings for
// the engine and the null server, one fresh connection per transfer.
#pragma once

#include "bench_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Receive and send buffers of the client; the raw sendfile receiver reads in
// the same size so that the figures compare servers, not buffer sizes.
constexpr std::size_t kClientReceiveBuffer = 512 * 1024;
constexpr std::size_t kClientUploadBuffer = 2 * 1024 * 1024;  // libcurl's maximum

struct Transfer {
    long status = 0;
    double seconds = 0;
    std::uint64_t bodyBytes = 0;  // received body (download) or sent body (upload)
    std::string replyText;        // the start of the reply body, a few KiB at most
    bool interimContinue = false; // the server sent "100 Continue" before its reply
};

using BodySink = std::function<void(const char*, std::size_t)>;

// A file sent from memory.
struct NamedContent {
    std::string name;
    std::string content;
};

class HttpClient {
public:
    // `sourceAddress`: the local IPv4 address every connection is bound to
    // before it connects; empty: the system picks one.
    explicit HttpClient(std::string sourceAddress = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET; the body goes to `sink` when given, else it is only counted.
    Transfer get(const std::string& url, const Deadline& deadline, const BodySink& sink = {});

    // Multipart POST of one file as the phone's upload page sends it.
    Transfer postFile(const std::string& url, const std::string& field, const fs::path& file,
                      const std::string& fileName, const Deadline& deadline);

    // Multipart POST of many files in one request, each a part of field `field`.
    Transfer postFiles(const std::string& url, const std::string& field, const std::vector<NamedContent>& files,
                       const Deadline& deadline);

    std::string version() const;

private:
    std::string sourceAddress_;
};

}  // namespace bench
