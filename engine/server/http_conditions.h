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

enum class RangeOutcome {
  kWhole,          // no usable Range: send the whole representation
  kPartial,        // 206 with `ranges`
  kUnsatisfiable,  // 416
};

// More ranges than this in one request are ignored and the whole file is sent
// (RFC 9110 section 14.2 lets a server ignore Range): a client that reads
// ranges needs few, and each one costs the reply a little.
inline constexpr size_t kMaxRanges = 100;

struct RangeSet {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::vector<ByteRange> ranges;
};

// A Range header against a representation of `size` bytes (RFC 9110 section
// 14.1.2 and 14.2). Other units are ignored; a malformed bytes range set or
// one where no range overlaps the representation is unsatisfiable; sets
// that ask for more bytes than the whole (overlaps) or list more than
// kMaxRanges ranges get the whole instead.
RangeSet ParseRange(std::string_view header, uint64_t size);

}  // namespace server
