/*
 * Parses and formats HTTP dates, evaluates conditional-request headers and turns Range headers
 * into byte ranges. The three date parsers share small cursor helpers that consume a prefix of a
 * string_view only on a match. The per-header checks return nullopt for a blank header so
 * EvaluatePreconditions can fall through to the next rule. ParseRange clips each range to the file
 * size.
 */
#include "server/http_conditions.h"

#include <cstdio>
#include <cstring>

namespace server {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads exactly `digits` decimal digits.
bool Number(std::string_view& s, size_t digits, int& out) {
  // On failure `s` is left where it was, so a caller can try another form; `out` may then hold a
  // partial value.
  if (s.size() < digits) return false;
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool Month(std::string_view& s, int& month) {
  for (int m = 0; m < 12; ++m)
    if (Literal(s, kMonths[m])) {
      month = m;
      return true;
    }
  return false;
}

bool Clock(std::string_view& s, std::tm& t) {
  return Number(s, 2, t.tm_hour) && Literal(s, ":") && Number(s, 2, t.tm_min) &&
         Literal(s, ":") && Number(s, 2, t.tm_sec);
}

std::optional<std::time_t> ToTime(std::tm& t) {
  // Only these field ranges are checked; tm_sec 60 admits a leap second, and timegm reads the
  // fields as UTC.
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  return timegm(&t);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> ParseImfFixdate(std::string_view s) {
  std::tm t{};
  // Literal consumes a day name only when it matches, so a failed name leaves `s` intact for the
  // next one.
  for (auto day : kDays)
    if (Literal(s, day)) {
      // The comparison with " GMT" demands that nothing follow the zone; the year must have four
      // digits and is then made relative to 1900.
      if (!Literal(s, ", ") || !Number(s, 2, t.tm_mday) || !Literal(s, " ") ||
          !Month(s, t.tm_mon) || !Literal(s, " ") || !Number(s, 4, t.tm_year) ||
          !Literal(s, " ") || !Clock(s, t) || s != " GMT")
        return std::nullopt;
      t.tm_year -= 1900;
      return ToTime(t);
    }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years within 50 years of now.
std::optional<std::time_t> ParseRfc850(std::string_view s) {
  std::tm t{};
  for (auto day : kLongDays)
    if (Literal(s, day)) {
      int year = 0;
      if (!Literal(s, ", ") || !Number(s, 2, t.tm_mday) || !Literal(s, "-") ||
          !Month(s, t.tm_mon) || !Literal(s, "-") || !Number(s, 2, year) || !Literal(s, " ") ||
          !Clock(s, t) || s != " GMT")
        return std::nullopt;
      std::time_t now = std::time(nullptr);
      std::tm nowTm{};
      gmtime_r(&now, &nowTm);
      // Example: in year 2030, "94" first gives 2094, which is beyond 2080, so it becomes 1994;
      // "45" stays 2045.
      int full = (nowTm.tm_year + 1900) / 100 * 100 + year;
      if (full > nowTm.tm_year + 1900 + 50) full -= 100;
      t.tm_year = full - 1900;
      return ToTime(t);
    }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> ParseAsctime(std::string_view s) {
  std::tm t{};
  for (auto day : kDays)
    if (Literal(s, day)) {
      if (!Literal(s, " ") || !Month(s, t.tm_mon) || !Literal(s, " ")) return std::nullopt;
      // A day below 10 is space-padded ("Nov  6"), so a second space means one digit follows.
      if (Literal(s, " ")) {
        if (!Number(s, 1, t.tm_mday)) return std::nullopt;
      } else if (!Number(s, 2, t.tm_mday)) {
        return std::nullopt;
      }
      if (!Literal(s, " ") || !Clock(s, t) || !Literal(s, " ") || !Number(s, 4, t.tm_year) ||
          !s.empty())
        return std::nullopt;
      t.tm_year -= 1900;
      return ToTime(t);
    }
  return std::nullopt;
}

// Splits a list of entity tags; calls `each(tag)` until it returns true.
template <typename F>
bool AnyTag(std::string_view list, F each) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tag = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty elements, as in "a,,b", are skipped, and the scan stops at the first tag `each`
    // accepts.
    if (!tag.empty() && each(tag)) return true;
  }
  return false;
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // Weak tags and an empty etag never match strongly, so If-Match W/"x" fails even against the
  // etag W/"x".
  return !a.empty() && a == b && !a.starts_with("W/");
}

bool WeakMatch(std::string_view a, std::string_view b) {
  // Example: W/"x" weak-matches "x" because the W/ prefix is dropped from both sides.
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

std::string FormatHttpDate(std::time_t time) {
  std::tm t{};
  gmtime_r(&time, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  text = Trim(text);
  // An RFC 850 date such as "Sunday, ..." fails here at the missing ", " after "Sun", and is then
  // read by the second parser.
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

std::optional<bool> IfMatchHolds(std::string_view header, std::string_view etag) {
  header = Trim(header);
  // A blank or absent header gives nullopt, which lets EvaluatePreconditions try
  // If-Unmodified-Since instead.
  if (header.empty()) return std::nullopt;
  if (header == "*") return true;  // the representation exists
  return AnyTag(header, [&](std::string_view tag) { return StrongMatch(tag, etag); });
}

std::optional<bool> IfNoneMatchHolds(std::string_view header, std::string_view etag) {
  header = Trim(header);
  if (header.empty()) return std::nullopt;
  // "*" never holds for an existing representation, so GET gets 304 and other methods get 412.
  if (header == "*") return false;
  return !AnyTag(header, [&](std::string_view tag) { return WeakMatch(tag, etag); });
}

std::optional<bool> IfModifiedSinceHolds(std::string_view header, std::time_t lastModified) {
  auto since = ParseHttpDate(header);
  // An unknown modification time or an unparsable date ignores the header rather than failing it.
  if (!since || lastModified == 0) return std::nullopt;
  return lastModified > *since;
}

std::optional<bool> IfUnmodifiedSinceHolds(std::string_view header, std::time_t lastModified) {
  auto since = ParseHttpDate(header);
  if (!since || lastModified == 0) return std::nullopt;
  return lastModified <= *since;
}

Precondition EvaluatePreconditions(std::string_view method, const Fields& headers,
                                   std::time_t lastModified, std::string_view etag) {
  // If-Unmodified-Since counts only when If-Match is absent, and If-Modified-Since only when
  // If-None-Match is absent and the method is GET or HEAD.
  if (auto match = IfMatchHolds(headers.Get("If-Match"), etag)) {
    if (!*match) return Precondition::kFailed;
  } else if (auto unmodified =
                 IfUnmodifiedSinceHolds(headers.Get("If-Unmodified-Since"), lastModified)) {
    if (!*unmodified) return Precondition::kFailed;
  }
  if (auto noneMatch = IfNoneMatchHolds(headers.Get("If-None-Match"), etag)) {
    if (!*noneMatch) return IsGetOrHead(method) ? Precondition::kNotModified : Precondition::kFailed;
  } else if (IsGetOrHead(method)) {
    auto modified = IfModifiedSinceHolds(headers.Get("If-Modified-Since"), lastModified);
    if (modified && !*modified) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool IfRangeAllows(std::string_view header, std::time_t lastModified, std::string_view etag) {
  header = Trim(header);
  if (header.empty()) return true;
  // An entity-tag validator must match strongly; a weak tag, or a date that does not equal
  // lastModified, returns false so the whole representation is sent.
  if (header.starts_with('"') || header.starts_with("W/")) return StrongMatch(header, etag);
  auto date = ParseHttpDate(header);
  return date && lastModified != 0 && *date == lastModified;
}

namespace {

// Decimal digits, saturating; false when there are none or other characters.
bool ParsePosition(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Saturates instead of wrapping: twenty-one nines give UINT64_MAX, and such a start then falls
    // past `size`.
    out = out > (UINT64_MAX - digit) / 10 ? UINT64_MAX : out * 10 + digit;
  }
  return true;
}

}  // namespace

RangeSet ParseRange(std::string_view header, uint64_t size) {
  RangeSet whole;
  RangeSet unsatisfiable{RangeOutcome::kUnsatisfiable, {}};
  header = Trim(header);
  // The unit compares case-insensitively; "items=0-5", or a header without "=", gives kWhole.
  size_t eq = header.find('=');
  if (header.empty() || eq == std::string_view::npos ||
      !EqualsIgnoreCase(Trim(header.substr(0, eq)), "bytes"))
    return whole;

  RangeSet result{RangeOutcome::kPartial, {}};
  std::string_view list = header.substr(eq + 1);
  bool any = false;
  size_t count = 0;
  uint64_t total = 0;
  // The !any term makes "bytes=" run the loop once, reach the empty spec and return
  // kUnsatisfiable.
  while (!list.empty() || !any) {
    size_t comma = list.find(',');
    std::string_view spec = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (spec.empty()) {
      if (list.empty() && !any) return unsatisfiable;
      continue;
    }
    any = true;
    // Every nonempty spec counts, including one that is skipped below for not overlapping.
    if (++count > kMaxRanges) return whole;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return unsatisfiable;
    std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      uint64_t suffix = 0;
      if (!ParsePosition(last, suffix)) return unsatisfiable;
      if (suffix == 0 || size == 0) continue;  // selects nothing
      if (suffix > size) suffix = size;
      // Example: with size 1000, "-200" gives {800, 200}, and "-5000" is clipped to {0, 1000}.
      r = {size - suffix, suffix};
    } else {
      uint64_t from = 0, to = UINT64_MAX;
      if (!ParsePosition(first, from)) return unsatisfiable;
      if (!last.empty() && !ParsePosition(last, to)) return unsatisfiable;
      if (to < from) return unsatisfiable;
      if (from >= size) continue;  // does not overlap
      // An open end ("900-") starts as UINT64_MAX and is clipped, so size 1000 gives {900, 100}.
      if (to >= size) to = size - 1;
      r = {from, to - from + 1};
    }
    total += r.length;
    result.ranges.push_back(r);
  }
  if (result.ranges.empty()) return unsatisfiable;
  // Overlapping or repeated ranges would let a short request cost much; send the whole.
  if (total > size) return whole;
  return result;
}

}  // namespace server
