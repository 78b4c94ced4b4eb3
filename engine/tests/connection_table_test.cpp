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

// Room is made by the connections that waited longest for a head, idle or
// partial; never by one inside a request.
TEST_F(ConnectionTableTest, RoomComesFromTheLongestWaiting) {
  table.Busy(c[0].entry, t0);
  table.HeadBytes(c[2].entry, 100, t0);
  table.Waiting(c[1].entry);  // waits anew: now the latest
  EXPECT_EQ(table.MakeRoom(2), 2u);
  EXPECT_EQ(Told(2), std::vector{Limit::kRoom});
  EXPECT_EQ(Told(3), std::vector{Limit::kRoom});
  EXPECT_EQ(table.MakeRoom(5), 1u);
  EXPECT_EQ(Told(1), std::vector{Limit::kRoom});
  EXPECT_EQ(table.MakeRoom(5), 0u);
  EXPECT_TRUE(Told(0).empty());
  EXPECT_EQ(table.Connections(), 4u);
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
