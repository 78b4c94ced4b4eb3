#pragma once
// HTTP dates, conditional requests and byte ranges, one small function per rule.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace server {

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 section 5.6.7).
std::string FormatHttpDate(std::time_t t);

// Any of the three HTTP-date forms (IMF-fixdate, RFC 850, asctime); empty when invalid.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

enum class Precondition { kProceed, kNotModified, kFailed };

// The preconditions in the order of RFC 9110 section 13.2.2. `lastModified`
// 0 means unknown; `etag` "" means the representation has none.
Precondition EvaluatePreconditions(std::string_view method, const Fields& headers,
                                   std::time_t lastModified, std::string_view etag);

// If-Match (RFC 9110 section 13.1.1): nullopt when absent.
std::optional<bool> IfMatchHolds(std::string_view header, std::string_view etag);
// If-None-Match (section 13.1.2).
std::optional<bool> IfNoneMatchHolds(std::string_view header, std::string_view etag);
// If-Modified-Since (section 13.1.3) and If-Unmodified-Since (13.1.4).
std::optional<bool> IfModifiedSinceHolds(std::string_view header, std::time_t lastModified);
std::optional<bool> IfUnmodifiedSinceHolds(std::string_view header, std::time_t lastModified);

// If-Range (section 13.1.5): whether a Range header may be honoured.
bool IfRangeAllows(std::string_view header, std::time_t lastModified, std::string_view etag);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  kWhole,          // no usable Range: send the whole representation
  kPartial,        // 206 with `ranges`
  kUnsatisfiable,  // 416
};

struct RangeSet {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::vector<ByteRange> ranges;
};

// A Range header against a representation of `size` bytes (RFC 9110 section
// 14.1.2 and 14.2). Other units are ignored; a malformed bytes range set or
// one where no range overlaps the representation is unsatisfiable; sets
// that ask for more bytes than the whole (overlaps) get the whole instead.
RangeSet ParseRange(std::string_view header, uint64_t size);

}  // namespace server
