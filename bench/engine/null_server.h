// A trivial HTTP/1.1 server on a loopback port: it discards request bodies
// and serves downloads from memory, so it costs next to nothing and a
// transfer against it measures the client's ceiling. For comparison it also
// serves a file with sendfile(2) at kSendfilePath, the cheapest way a real
// file server can send.
#pragma once

#include "bench_support.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class NullServer {
public:
    static constexpr char kSendfilePath[] = "/sendfile";

    // Listens on 127.0.0.1 at a free port. A GET answers `downloadSize` bytes
    // from memory, a GET of kSendfilePath the whole `sendfileSource`.
    NullServer(std::uint64_t downloadSize, const fs::path& sendfileSource);
    ~NullServer();
    NullServer(const NullServer&) = delete;
    NullServer& operator=(const NullServer&) = delete;

    std::uint16_t port() const { return port_; }
    // First failure seen while serving, empty when none.
    std::string failure() const;

private:
    enum class Method { Get, Post, Other };
    struct Request {
        Method method = Method::Other;
        bool wantsFile = false;
        std::uint64_t contentLength = 0;
        bool expectContinue = false;
        bool chunked = false;
    };

    void acceptLoop();
    void serve(int fd);
    bool readHeader(int fd, Request& request, std::string& leftover);
    bool discardBody(int fd, std::uint64_t remaining);
    bool sendDownload(int fd);
    bool sendFile(int fd);
    void noteFailure(const std::string& what);

    std::uint64_t downloadSize_;
    std::vector<char> downloadBlock_;
    fs::path sendfileSource_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::atomic<bool> failed_{false};
    std::string failure_;
    std::thread thread_;
};

}  // namespace bench
