/*
 * Checks HTTP date formatting and parsing, Range header parsing against a known length, and
 * conditional request headers (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since,
 * If-Range). Most tests are tables of inputs and expected results, looped over with the input as
 * the failure message. kT is the fixed last-modified time that all the date cases are built
 * around.
 */
#include "server/http_conditions.h"

#include <gtest/gtest.h>

using namespace server;

namespace {
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kT = 784111777;

// Adds each pair in list order, so a name given twice is added twice.
Fields Headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  Fields f;
  for (auto [n, v] : list) f.Add(n, v);
  return f;
}
}  // namespace

TEST(HttpDate, FormatsImfFixdate) {
  // Time 0 is the Unix epoch, which falls on a Thursday.
  EXPECT_EQ(FormatHttpDate(kT), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndRejectsOthers) {
  // The accepted forms are IMF-fixdate, the form with a full weekday and two-digit year, and the
  // asctime form with a space-padded day; surrounding blanks are trimmed. A zone other than GMT, a
  // one-digit day in the fixdate form, an unknown month and hour 25 are all rejected.
  struct {
    const char* text;
    std::optional<std::time_t> time;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kT},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kT},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kT},
      {"Sun Nov  6 08:49:37 1994", kT},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.time) << c.text;
}

TEST(ParseRange, AgainstAFiveByteFile) {
  using R = std::vector<ByteRange>;
  struct {
    const char* header;
    RangeOutcome outcome;
    // A ByteRange is {start, length}: "2-3" gives {2, 2} and suffix "-2" of five bytes gives {3,
    // 2}. An end or suffix past the file is clamped, so "-9" becomes {0, 5}.
    R ranges;
  } cases[] = {
      {"", RangeOutcome::kWhole, {}},
      {"bytes=2-3", RangeOutcome::kPartial, {{2, 2}}},
      {"bytes=0-0", RangeOutcome::kPartial, {{0, 1}}},
      {"bytes=3-", RangeOutcome::kPartial, {{3, 2}}},
      {"bytes=-2", RangeOutcome::kPartial, {{3, 2}}},
      {"bytes=-9", RangeOutcome::kPartial, {{0, 5}}},
      {"bytes=1-99", RangeOutcome::kPartial, {{1, 4}}},
      {"BYTES = 0-1", RangeOutcome::kPartial, {{0, 2}}},
      {"bytes=0-0, 2-2", RangeOutcome::kPartial, {{0, 1}, {2, 1}}},
      {"bytes=0-0,,4-", RangeOutcome::kPartial, {{0, 1}, {4, 1}}},
      {"bytes=9-, 1-1", RangeOutcome::kPartial, {{1, 1}}},  // the range past the end is dropped
      {"bytes=5-", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=-0", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=3-2", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=a-b", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=1", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", RangeOutcome::kUnsatisfiable, {}},
      {"items=0-1", RangeOutcome::kWhole, {}},         // unknown unit: ignored
      {"bytes=0-4,0-4", RangeOutcome::kWhole, {}},     // more than the whole: sent whole
  };
  // The unit name is matched without regard to case and may have blanks around '='. Empty list
  // elements are skipped.
  for (const auto& c : cases) {
    RangeSet set = ParseRange(c.header, 5);
    EXPECT_EQ(set.outcome, c.outcome) << c.header;
    EXPECT_EQ(set.ranges, c.ranges) << c.header;
  }
}

// Up to kMaxRanges ranges are sent as asked; more, satisfiable or not, get the whole.
TEST(ParseRange, MoreRangesThanTheLimitGetTheWhole) {
  // Joins n copies with commas; 20000 copies of "-1" come to about 59,000 characters.
  auto list = [](size_t n, const std::string& range) {
    std::string header = "bytes=";
    for (size_t i = 0; i < n; ++i) header += (i ? "," : "") + range;
    return header;
  };
  struct {
    std::string header;
    RangeOutcome outcome;
    size_t ranges;
  } cases[] = {
      {list(kMaxRanges, "-1"), RangeOutcome::kPartial, kMaxRanges},
      {list(kMaxRanges + 1, "-1"), RangeOutcome::kWhole, 0},
      {list(20000, "-1"), RangeOutcome::kWhole, 0},  // a head of 60 KB
      {list(kMaxRanges, "99999999-"), RangeOutcome::kUnsatisfiable, 0},
      {list(kMaxRanges + 1, "99999999-"), RangeOutcome::kWhole, 0},
      {list(kMaxRanges + 1, ""), RangeOutcome::kUnsatisfiable, 0},  // empty elements are no ranges
  };
  for (const auto& c : cases) {
    // The length is 1 MiB, so "-1" always fits and "99999999-" always starts past the end. The
    // limit is checked before satisfiability: kMaxRanges such ranges are unsatisfiable, while one
    // more gives the whole file.
    RangeSet set = ParseRange(c.header, 1 << 20);
    EXPECT_EQ(set.outcome, c.outcome) << c.header.substr(0, 40) << " (" << c.header.size() << " bytes)";
    EXPECT_EQ(set.ranges.size(), c.ranges) << c.header.substr(0, 40);
  }
}

TEST(ParseRange, EmptyRepresentationSatisfiesNothing) {
  // With zero bytes there is nothing to select, even for "0-" or a one-byte suffix.
  EXPECT_EQ(ParseRange("bytes=0-", 0).outcome, RangeOutcome::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=-1", 0).outcome, RangeOutcome::kUnsatisfiable);
}

// The three dates are one second before, at and after kT. If-Modified-Since gives not-modified
// unless the date is older, is ignored when unparsable, and for POST has no effect. If-None-Match
// "*" yields not-modified for GET and HEAD but fails for PUT.
TEST(Preconditions, FollowTheOrderOfEvaluation) {
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct {
    const char* method;
    Fields headers;
    Precondition result;
  } cases[] = {
      {"GET", Headers({}), Precondition::kProceed},
      {"GET", Headers({{"If-Modified-Since", same}}), Precondition::kNotModified},
      {"GET", Headers({{"If-Modified-Since", after}}), Precondition::kNotModified},
      {"GET", Headers({{"If-Modified-Since", before}}), Precondition::kProceed},
      {"GET", Headers({{"If-Modified-Since", "garbage"}}), Precondition::kProceed},
      {"POST", Headers({{"If-Modified-Since", same}}), Precondition::kProceed},
      {"GET", Headers({{"If-Unmodified-Since", before}}), Precondition::kFailed},
      {"GET", Headers({{"If-Unmodified-Since", same}}), Precondition::kProceed},
      {"GET", Headers({{"If-Match", "*"}}), Precondition::kProceed},
      {"GET", Headers({{"If-Match", "\"x\""}}), Precondition::kFailed},  // no entity tag here
      // If-Match decides; If-Unmodified-Since is not looked at.
      {"GET", Headers({{"If-Match", "*"}, {"If-Unmodified-Since", before}}), Precondition::kProceed},
      {"GET", Headers({{"If-None-Match", "*"}}), Precondition::kNotModified},
      {"HEAD", Headers({{"If-None-Match", "*"}}), Precondition::kNotModified},
      {"PUT", Headers({{"If-None-Match", "*"}}), Precondition::kFailed},
      // A present If-None-Match makes If-Modified-Since ignored.
      {"GET", Headers({{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}), Precondition::kProceed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluatePreconditions(c.method, c.headers, kT, ""), c.result)
        << c.method << " " << c.headers.All().size();
}

TEST(Preconditions, EntityTagsCompareStrongOrWeak) {
  EXPECT_EQ(IfMatchHolds("\"a\", \"b\"", "\"b\""), true);
  EXPECT_EQ(IfMatchHolds("W/\"b\"", "W/\"b\""), false);  // If-Match wants a strong match
  EXPECT_EQ(IfNoneMatchHolds("W/\"b\"", "\"b\""), false);  // If-None-Match takes a weak one
  // An empty header gives nullopt, meaning no condition at all rather than true or false.
  EXPECT_EQ(IfNoneMatchHolds("", "\"b\""), std::nullopt);
}

TEST(IfRange, DateMustEqualLastModified) {
  // An empty header always allows the range. A date must equal last-modified exactly and fails
  // when that is 0. A tag must match strongly, so weak tags never pass.
  EXPECT_TRUE(IfRangeAllows("", kT, ""));
  EXPECT_TRUE(IfRangeAllows("Sun, 06 Nov 1994 08:49:37 GMT", kT, ""));
  EXPECT_FALSE(IfRangeAllows("Sun, 06 Nov 1994 08:49:38 GMT", kT, ""));
  EXPECT_FALSE(IfRangeAllows("Sun, 06 Nov 1994 08:49:37 GMT", 0, ""));
  EXPECT_FALSE(IfRangeAllows("\"etag\"", kT, ""));
  EXPECT_TRUE(IfRangeAllows("\"etag\"", kT, "\"etag\""));
  EXPECT_FALSE(IfRangeAllows("W/\"etag\"", kT, "W/\"etag\""));
}
