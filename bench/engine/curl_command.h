// The curl command-line program as a second client, the way most users and
// scripts fetch: one process per transfer with curl's own defaults (its
// buffer sizes, "Expect: 100-continue" on large uploads), the body to /dev/null.
#pragma once

#include "bench_support.h"
#include "http_client.h"

#include <string>

namespace bench {

class CurlCommand {
public:
    static constexpr char kDefaultProgram[] = "/usr/bin/curl";

    // `folder` holds the reply and output files of each transfer.
    CurlCommand(const fs::path& program, const fs::path& folder);

    // curl -s -o /dev/null URL
    Transfer get(const std::string& url, const Deadline& deadline);
    // curl -s -o REPLY -F field=@file URL
    Transfer postFile(const std::string& url, const std::string& field, const fs::path& file,
                      const std::string& fileName, const Deadline& deadline);

    std::string version() const { return version_; }

private:
    enum class Direction { Download, Upload };  // which byte count is the transfer's
    Transfer run(std::vector<std::string> args, const std::string& url, Direction direction,
                 const Deadline& deadline);

    fs::path program_;
    fs::path folder_;
    std::string version_;
};

}  // namespace bench
