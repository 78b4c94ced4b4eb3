// nginx as the reference static file server: started by the benchmark on a
// loopback port of its own, with a configuration of its own (one worker,
// sendfile on, tcp_nopush on, no access log), over the engine's web folder.
#pragma once

#include "bench_support.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

class NginxServer {
public:
    static constexpr char kDefaultProgram[] = "/usr/sbin/nginx";

    // Writes the configuration into `folder`, starts nginx and waits until it accepts.
    NginxServer(const fs::path& program, const fs::path& webRoot, const fs::path& folder);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    double cpuSeconds() const;
    bool running() const;
    std::string logTail() const;
    std::string version() const { return version_; }

private:
    fs::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string version_;
};

}  // namespace bench
