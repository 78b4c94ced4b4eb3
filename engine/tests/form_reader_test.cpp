#include "server/form_reader.h"

#include <gtest/gtest.h>

using server::FormValues;

TEST(ParseUrlEncoded, KeysValuesAndLeniency) {
  struct {
    const char* text;
    FormValues values;
  } cases[] = {
      {"", {}},
      {"power", {{"power", {""}}}},
      {"power=", {{"power", {""}}}},
      {"a=1&b=x+y&a=2", {{"a", {"1", "2"}}, {"b", {"x y"}}}},
      {"id=%41%42&&", {{"id", {"AB"}}}},
      {"bad=%zz&ok=1", {{"ok", {"1"}}}},  // a bad pair is skipped, the rest kept
      {"a%3Db=c%26d", {{"a=b", {"c&d"}}}},
  };
  for (const auto& c : cases) {
    FormValues got;
    server::ParseUrlEncoded(c.text, got);
    EXPECT_EQ(got, c.values) << c.text;
  }
}

TEST(UrlEncodedBodySink, StopsAtItsLimit) {
  server::UrlEncodedBodySink sink;
  std::error_code ec;
  std::string chunk(1 << 20, 'a');
  for (size_t i = 0; i <= server::UrlEncodedBodySink::kMaxFormBody / chunk.size() && !ec; ++i)
    sink.put(chunk.data(), chunk.size(), ec);
  EXPECT_TRUE(ec);
}
