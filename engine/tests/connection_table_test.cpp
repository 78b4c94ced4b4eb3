#include "server/connection_table.h"

#include <gtest/gtest.h>

#include "server/http_message.h"

using namespace std::chrono_literals;
using server::Clock;
using server::ConnectionTable;
using server::Limit;

namespace {

// A connection that records what it was told.
struct Recorder : server::LimitedConnection {
  std::vector<Limit> told;
  void OnLimit(Limit limit) override { told.push_back(limit); }
};

struct Tracked {
  std::shared_ptr<Recorder> owner = std::make_shared<Recorder>();
  ConnectionTable::Entry entry;
};

class ConnectionTableTest : public testing::Test {
 protected:
  server::ConnectionLimits limits{10s, 2s, 1000};
  ConnectionTable table{limits};
  const Clock::time_point t0 = Clock::now();
  Tracked c[4];

  void SetUp() override {
    for (auto& t : c) table.Add(t.entry, t.owner);
  }
  void TearDown() override {
    for (auto& t : c) table.Remove(t.entry);
  }
  std::vector<Limit> Told(int i) { return std::exchange(c[i].owner->told, {}); }
};

}  // namespace

TEST(RequestTransferCoding, OnlyChunkedAloneIsRead) {
  using server::TransferCoding;
  struct {
    std::vector<const char*> values;
    TransferCoding expected;
  } cases[] = {
      {{}, TransferCoding::kNone},
      {{"chunked"}, TransferCoding::kChunked},
      {{"Chunked "}, TransferCoding::kChunked},
      {{" , chunked"}, TransferCoding::kChunked},  // empty list elements do not count
      {{"gzip, chunked"}, TransferCoding::kUnsupported},
      {{"gzip", "chunked"}, TransferCoding::kUnsupported},
      {{"x-custom;p=1, chunked"}, TransferCoding::kUnsupported},
      {{"chunked, gzip"}, TransferCoding::kUnknownLength},
      {{"gzip"}, TransferCoding::kUnknownLength},
      {{""}, TransferCoding::kUnknownLength},
      {{"chunked, chunked"}, TransferCoding::kUnknownLength},
      {{"chunked", "chunked"}, TransferCoding::kUnknownLength},
  };
  for (const auto& c : cases) {
    server::Fields headers;
    headers.Add("Host", "x");
    for (const char* v : c.values) headers.Add("transfer-encoding", v);
    EXPECT_EQ(server::RequestTransferCoding(headers), c.expected) << (c.values.empty() ? "" : c.values.front());
  }
}

// Room is made by the address that holds the most connections, the one
// that moved no byte the longest first, whatever its phase; beyond the
// first, only while that address holds more than a browser does.
TEST(ConnectionTableRoom, ComesFromTheHeaviestAddressStalestFirst) {
  ConnectionTable table{server::ConnectionLimits{}};
  const Clock::time_point t0 = Clock::now();
  server::ClientAddress heavy, phone;
  heavy.bytes[15] = 1;
  phone.bytes[15] = 2;
  constexpr size_t kHeavy = ConnectionTable::kKeptPerAddress + 2;
  std::vector<Tracked> h(kHeavy), p(3);
  for (size_t i = 0; i < kHeavy; ++i) table.Add(h[i].entry, h[i].owner, heavy, t0 + i * 1s);
  for (size_t i = 0; i < p.size(); ++i) table.Add(p[i].entry, p[i].owner, phone, t0);  // staler
  table.Busy(h[0].entry, t0 + 20s);              // inside a request, moved late
  table.HeadBytes(h[1].entry, 10, t0 + 21s);     // part of a head, late
  auto told = [&](std::vector<Tracked>& of) {
    std::vector<size_t> which;
    for (size_t i = 0; i < of.size(); ++i)
      if (!std::exchange(of[i].owner->told, {}).empty()) which.push_back(i);
    return which;
  };
  EXPECT_EQ(table.MakeRoom(5), 2u);  // down to kKeptPerAddress
  EXPECT_EQ(told(h), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(table.MakeRoom(5), 2u);  // room is on its way: no one more
  EXPECT_TRUE(told(h).empty());
  table.Remove(h[2].entry);
  table.Remove(h[3].entry);
  EXPECT_EQ(table.ConnectionsOf(heavy), ConnectionTable::kKeptPerAddress);
  ConnectionTable::Progress(h[4].entry, t0 + 30s);  // moved since: goes behind the others
  EXPECT_EQ(table.MakeRoom(1), 1u);
  EXPECT_EQ(told(h), std::vector<size_t>{5});
  table.Remove(h[5].entry);
  // The others move: the busy one is the stalest now.
  for (size_t i : {1, 4, 6, 7, 8, 9}) ConnectionTable::Progress(h[i].entry, t0 + 40s);
  EXPECT_EQ(table.MakeRoom(1), 1u);
  EXPECT_EQ(told(h), std::vector<size_t>{0});
  EXPECT_TRUE(told(p).empty());
  for (size_t i = 0; i < kHeavy; ++i)
    if (i != 2 && i != 3 && i != 5) table.Remove(h[i].entry);
  EXPECT_EQ(table.MakeRoom(1), 1u);  // the phone holds most now
  EXPECT_EQ(told(p).size(), 1u);
  for (auto& t : p) table.Remove(t.entry);
  EXPECT_EQ(table.Connections(), 0u);
  EXPECT_EQ(table.MakeRoom(1), 0u);
}

// The head's time runs from its first byte, however more bytes come; an idle
// connection has none.
TEST_F(ConnectionTableTest, HeadTimeRunsFromTheFirstByte) {
  table.HeadBytes(c[0].entry, 10, t0);
  table.HeadBytes(c[0].entry, 20, t0 + 1500ms);
  table.Check(t0 + 1999ms);
  EXPECT_TRUE(Told(0).empty());
  table.Check(t0 + 2s);
  EXPECT_EQ(Told(0), std::vector{Limit::kHeadTime});
  table.Check(t0 + 1h);
  EXPECT_TRUE(Told(0).empty());  // told once
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(Told(i).empty());
  // A new head starts a new time.
  table.Waiting(c[1].entry);
  table.HeadBytes(c[1].entry, 10, t0 + 1h);
  table.Check(t0 + 1h + 1s);
  EXPECT_TRUE(Told(1).empty());
}

// Over the budget, the heads that waited longest go first until it holds;
// idle connections hold no head and are not told.
TEST_F(ConnectionTableTest, HeadBudgetClosesTheLongestWaitingHeads) {
  table.HeadBytes(c[1].entry, 400, t0);
  table.HeadBytes(c[2].entry, 400, t0);
  table.HeadBytes(c[3].entry, 100, t0);
  EXPECT_EQ(table.HeadBytesHeld(), 900u);
  table.HeadBytes(c[3].entry, 600, t0);
  EXPECT_TRUE(Told(0).empty());
  EXPECT_EQ(Told(1), std::vector{Limit::kHeadBudget});
  EXPECT_TRUE(Told(2).empty());
  EXPECT_EQ(table.HeadBytesHeld(), 1000u);
  table.Busy(c[2].entry, t0);  // a whole head holds nothing against the budget
  EXPECT_EQ(table.HeadBytesHeld(), 600u);
}

// A busy connection is told once its bytes pause, and once they stop; it may
// answer that it moved.
TEST_F(ConnectionTableTest, StallIsToldOnceUntilProgress) {
  table.Busy(c[0].entry, t0);
  table.Check(t0 + 999ms);
  EXPECT_TRUE(Told(0).empty());
  // A moment without progress first: the connection takes what is waiting.
  table.Check(t0 + 1s);
  table.Check(t0 + 9s);
  EXPECT_EQ(Told(0), std::vector{Limit::kQuiet});
  table.Check(t0 + 10s);
  table.Check(t0 + 11s);
  EXPECT_EQ(Told(0), std::vector{Limit::kStall});
  ConnectionTable::Progress(c[0].entry, t0 + 11s);
  table.Check(t0 + 20s);
  EXPECT_EQ(Told(0), std::vector{Limit::kQuiet});
  table.Check(t0 + 21s);
  EXPECT_EQ(Told(0), std::vector{Limit::kStall});
  // Waiting connections are never stalled, however long they wait.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(Told(i).empty());
}
