// Request targets, path cleaning, byte ranges, HTTP dates and log lines: each
// result must keep the property the file server or the log relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http_conditions.h"
#include "server/logger.h"
#include "server/url_path.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckCleanPath(const std::string& path) {
  std::string clean = server::CleanPath(path);
  Check(clean.starts_with('/'));
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  Check(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  Check(server::CleanPath(clean) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto target = server::ParseTarget(text)) CheckCleanPath(target->path);
  CheckCleanPath(text);

  for (uint64_t length : {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(1) << 40}) {
    server::RangeSet set = server::ParseRange(text, length);
    uint64_t total = 0;
    for (const auto& r : set.ranges) {
      Check(r.length > 0 && r.start < length && r.length <= length - r.start);
      total += r.length;
    }
    Check(set.outcome != server::RangeOutcome::kPartial || (!set.ranges.empty() && total <= length));
    Check(set.outcome == server::RangeOutcome::kPartial || set.ranges.empty());
  }

  if (auto date = server::ParseHttpDate(text)) {
    auto again = server::ParseHttpDate(server::FormatHttpDate(*date));
    Check(again && *again == *date);
  }
  server::Fields headers;
  headers.Add("If-Match", text);
  headers.Add("If-None-Match", text);
  headers.Add("If-Modified-Since", text);
  server::EvaluatePreconditions("GET", headers, 784111777, "");
  server::IfRangeAllows(text, 784111777, "\"x\"");

  // Whatever a client sends, its log line stays one line.
  std::string line = server::FormatLogLine(text, std::tm{});
  Check(line.find('\n') == line.size() - 1 && line.find('\r') == std::string::npos);
  return 0;
}
