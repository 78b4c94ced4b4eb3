/*
 * Checks how URL-encoded form text is split into keys and value lists, and how the sink that
 * gathers such bodies is limited, both per body and by a memory budget that several sinks draw on.
 * The parser tests run a table of texts through ParseUrlEncoded. The sink tests call put until the
 * error code is set, then check how many bytes got through, and check that destroying sinks gives
 * their bytes back to the budget.
 */
#include "server/form_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using server::FormValues;

// Repeated keys keep their values in order, '+' becomes a space, and escapes are decoded only
// after splitting, so %3D and %26 stay inside the key or value.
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
  // The loop runs floor(kMaxFormBody / 1 MiB) + 1 times, and that many 1 MiB chunks always exceed
  // the limit.
  for (size_t i = 0; i <= server::UrlEncodedBodySink::kMaxFormBody / chunk.size() && !ec; ++i)
    sink.put(chunk.data(), chunk.size(), ec);
  EXPECT_TRUE(ec);
}

TEST(UrlEncodedBodySink, TakesOneShortFieldNotMegabytes) {
  server::UrlEncodedBodySink sink;
  std::error_code ec;
  const std::string piece(4 << 10, 'a');
  size_t accepted = 0;
  // 256 pieces of 4 KiB add up to 1 MiB, so the 64 KiB per-body cap must stop the loop long before
  // it ends.
  for (int i = 0; i < 256 && !ec; ++i) {
    sink.put(piece.data(), piece.size(), ec);
    if (!ec) accepted += piece.size();
  }
  EXPECT_EQ(ec, std::errc::message_size);
  EXPECT_LE(accepted, 64u << 10);
}

// Many connections that each hold a body open: what they hold together is
// bounded by the budget that all form values share (64 MiB), and given back.
TEST(UrlEncodedBodySink, BodiesHeldTogetherShareOneBudget) {
  std::vector<std::unique_ptr<server::UrlEncodedBodySink>> held;
  const std::string piece(32 << 10, 'a');
  size_t accepted = 0;
  std::error_code ec;
  // Each sink is kept alive with one 32 KiB piece, so only the shared budget can refuse one; 4000
  // × 32 KiB is 125 MiB.
  for (int i = 0; i < 4000 && !ec; ++i) {
    held.push_back(std::make_unique<server::UrlEncodedBodySink>());
    held.back()->put(piece.data(), piece.size(), ec);
    if (!ec) accepted += piece.size();
  }
  EXPECT_TRUE(ec);
  EXPECT_LE(accepted, size_t{64} << 20);
  held.clear();

  ec = {};
  server::UrlEncodedBodySink next;
  const std::string body = "power=1&" + std::string(32 << 10, 'x');
  next.put(body.data(), body.size(), ec);
  ASSERT_FALSE(ec) << ec.message();
  next.finish(ec);
  EXPECT_EQ(next.Values().at("power"), std::vector<std::string>{"1"});
}

TEST(UrlEncodedBodySink, GivesItsBytesBackWhenDone) {
  // A budget of 62 KiB of its own: the trickled body plus 60 KiB fits, but 4 KiB more does not.
  server::MemoryBudget budget(62 << 10);
  std::error_code ec;
  {
    server::UrlEncodedBodySink sink(budget);
    for (char c : std::string("power=on")) sink.put(&c, 1, ec);  // a body that trickles in
    ASSERT_FALSE(ec);
    EXPECT_GT(budget.Used(), 0u);
    // Eight one-byte puts may take at most 16 bytes of the budget.
    EXPECT_LE(budget.Used(), 16u);
    server::UrlEncodedBodySink other(budget);
    const std::string big(60 << 10, 'a');
    other.put(big.data(), big.size(), ec);
    ASSERT_FALSE(ec);
    other.put(big.data(), 4 << 10, ec);  // room for 64 KiB would pass the budget
    EXPECT_TRUE(ec);
  }
  // Leaving the scope destroys both sinks, which must return every byte they took.
  EXPECT_EQ(budget.Used(), 0u);
}
