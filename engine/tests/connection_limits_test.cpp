// What one connection may cost the server, and how long it may take: request
// heads, idle connections, drains and lingers, running out of descriptors
// or memory. The server on a loopback port of its own, in process.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accept_fault.h"
#include "map_fault.h"
#include "server/buffer_pool.h"
#include "server/connection_table.h"
#include "server/http_conditions.h"
#include "server_fixture.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The port of the client's end, as the server logs it.
std::string LocalPort(const Connection& c) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return std::to_string(ntohs(address.sin_port));
}

// The sanitizers' allocator keeps freed memory on purpose and counts it its own way.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
constexpr bool kOwnAllocator = __has_feature(address_sanitizer);
#else
constexpr bool kOwnAllocator = false;
#endif

// Bytes that malloc has handed out, in every arena.
size_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A figure of /proc/self/status in bytes: "VmRSS:" now, "VmHWM:" at its peak.
size_t StatusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}

size_t ResidentBytes() { return StatusBytes("VmRSS:"); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kNoDeadline) {
  for (const auto deadline = Clock::now() + timeout; !done();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A head of about 60 KiB in many small fields, as a client may send to make
// the server hold it; `end` finishes it.
std::string BigHead(bool end) {
  std::string head = "GET /status HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() < (60 << 10); ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  return end ? head + "\r\n" : head;
}

class HeadLimitTest : public ServerTest {
 protected:
  HeadLimitTest() { headTimeout = 400ms; }
};

}  // namespace

// A head that keeps trickling in is still cut once its time is up, and the
// end is logged with the client's address; a connection idle between
// requests has no time limit.
TEST_F(HeadLimitTest, HeadMustArriveWithinItsTimeIdleConnectionsStay) {
  Connection idle(port);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  ASSERT_EQ(idle.Read().status, 200);

  testing::internal::CaptureStderr();
  Connection slow(port);
  const std::string head = RequestText("GET", "/status");
  const auto start = Clock::now();
  bool closed = false;
  for (size_t at = 0; !closed && Clock::now() < start + 5s; at = (at + 1) % (head.size() - 2)) {
    // Never the blank line that ends the head; a byte every 20 ms.
    slow.Send(head.substr(at, 1));
    closed = slow.PeerClosed(20ms);
  }
  const auto took = Clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_GE(took, headTimeout);
  EXPECT_NE(log.find("request head too slow, closed: "), std::string::npos) << log;
  EXPECT_NE(log.find(":" + LocalPort(slow) + "\n"), std::string::npos) << log;

  std::this_thread::sleep_until(start + 2 * headTimeout);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  EXPECT_EQ(idle.Read().body, "VelmoraHQ_Status_OK");
}

// Unfinished heads hold memory only for what has arrived, and all of them
// together no more than their budget: the ones that waited longest go first.
TEST_F(ServerTest, UnfinishedHeadsStayWithinTheirBudget) {
  http->Stop();
  runner.join();
  headBudget = 512 << 10;
  http.emplace(router);
  http->SetHeadBudget(headBudget);
  std::error_code ec;
  ASSERT_TRUE(http->Listen(0, ec));
  port = http->Port();
  runner = std::thread([this] { http->Run(4); });

  Connection small(port);
  ASSERT_TRUE(small.Send("GET /status HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(WaitFor([&] { return http->HeadBytesHeld() > 0; }, kNoDeadline));
  EXPECT_LE(http->HeadBytesHeld(), 4096u);

  std::vector<Connection> big;
  for (int i = 0; i < 16; ++i) {
    const size_t held = http->HeadBytesHeld();
    big.emplace_back(port);
    ASSERT_TRUE(big.back().Send(BigHead(false)));
    // The first is read before the next connects: it has waited longest.
    if (i == 0) {
      ASSERT_TRUE(WaitFor([&] { return http->HeadBytesHeld() > held; }, kNoDeadline));
    }
  }
  EXPECT_TRUE(WaitFor([&] { return http->HeadBytesHeld() > (256 << 10); }, kNoDeadline));
  EXPECT_LE(http->HeadBytesHeld(), headBudget);
  EXPECT_TRUE(small.PeerClosed());
  EXPECT_TRUE(big.front().PeerClosed());
  // The newest is still served when it ends its head.
  ASSERT_TRUE(big.back().Send("\r\n"));
  EXPECT_EQ(big.back().Read().body, "VelmoraHQ_Status_OK");
}

// Between requests a connection keeps nothing of the last one, however
// large its head was.
TEST_F(ServerTest, IdleConnectionsHoldNoRequest) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  const std::string request = BigHead(true);
  Fetch(port, "GET", "/status");
  // Enough of them that what malloc keeps per thread for reuse does not count.
  constexpr size_t kConnections = 400;
  std::vector<Connection> idle;
  idle.reserve(kConnections);
  const size_t before = HeapInUse();
  for (size_t i = 0; i < kConnections; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Send(request));
    ASSERT_EQ(idle.back().Read().body, "VelmoraHQ_Status_OK");
  }
  const size_t perConnection = (HeapInUse() - std::min(before, HeapInUse())) / kConnections;
  EXPECT_LE(perConnection, 8u << 10);
  EXPECT_EQ(http->HeadBytesHeld(), 0u);
  ASSERT_TRUE(idle.front().Send(RequestText("GET", "/status")));
  EXPECT_EQ(idle.front().Read().body, "VelmoraHQ_Status_OK");
}

// An unfinished head holds what has arrived of it and no more: not the
// fields it has sent so far, parsed.
TEST_F(ServerTest, PartialHeadsHoldOnlyTheirBytes) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  const std::string head = BigHead(false);
  constexpr size_t kConnections = 200;
  std::vector<Connection> partial;
  partial.reserve(kConnections);
  const size_t before = HeapInUse();
  for (size_t i = 0; i < kConnections; ++i) {
    partial.emplace_back(port);
    ASSERT_TRUE(partial.back().Send(head));
  }
  ASSERT_TRUE(WaitFor([&] { return http->HeadBytesHeld() >= kConnections * head.size(); }, kNoDeadline));
  const size_t perConnection = (HeapInUse() - std::min(before, HeapInUse())) / kConnections;
  EXPECT_LE(perConnection, head.size() * 3 / 2) << "for a head of " << head.size() << " bytes";
  EXPECT_LE(http->HeadBytesHeld(), kConnections * head.size() * 3 / 2);
}

// A reply in many ranges that waits for its client holds a few bytes per
// range, not a heading per part, nor the head its ranges came in; a request
// of more ranges than the server takes is answered with the whole file.
TEST_F(ServerTest, RepliesInManyRangesHoldLittlePerRange) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  // Sparse, and far larger than what the sockets take in: every reply stays in its last range.
  constexpr uint64_t kSize = 64 << 20;
  WriteFile(dir / "wdoc/d/dfiles/big.bin", "");
  ASSERT_EQ(::truncate((dir / "wdoc/d/dfiles/big.bin").c_str(), kSize), 0);
  std::string manyRanges = "bytes=";
  for (size_t i = 0; i + 1 < server::kMaxRanges; ++i) manyRanges += std::to_string(2 * i) + "-" + std::to_string(2 * i) + ",";
  manyRanges += "1000-";
  std::string overLimit = "bytes=-1";  // a head of 60 KB
  for (int i = 1; i < 20000; ++i) overLimit += ",-1";

  // Heap per connection while replies to `range` wait for their clients.
  auto heldPerReply = [&](const std::string& range, std::string_view status) {
    constexpr size_t kConnections = 200;
    std::vector<Connection> waiting;
    waiting.reserve(kConnections);
    const size_t before = HeapInUse();
    for (size_t i = 0; i < kConnections; ++i) {
      waiting.emplace_back(port);
      EXPECT_TRUE(waiting.back().Send(RequestText("GET", "/d/dfiles/big.bin", {{"Range", range}})));
      // Its head is out. Read here, not by Connection, which would keep a buffer of the reply.
      char line[12] = {};
      pollfd readable{waiting.back().Fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&readable, 1, 10000), 1);
      EXPECT_EQ(::recv(waiting.back().Fd(), line, sizeof line, MSG_WAITALL), ssize_t(sizeof line));
      EXPECT_EQ(std::string_view(line, sizeof line), status);
    }
    return (HeapInUse() - std::min(before, HeapInUse())) / kConnections;
  };
  const size_t oneRange = heldPerReply("bytes=1000-", "HTTP/1.1 206");
  const size_t manyRangesHeld = heldPerReply(manyRanges, "HTTP/1.1 206");
  const size_t overLimitHeld = heldPerReply(overLimit, "HTTP/1.1 200");
  EXPECT_LE(manyRangesHeld, oneRange + server::kMaxRanges * 32) << "one range: " << oneRange << " bytes per reply";
  EXPECT_LE(overLimitHeld, oneRange + (4 << 10)) << "one range: " << oneRange << " bytes per reply";

  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("HEAD", "/d/dfiles/big.bin", {{"Range", overLimit}})));
  Reply whole = c.Read(true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(kSize));
  EXPECT_FALSE(whole.HasHeader("Content-Range"));
}

// Out of descriptors, the address that holds the most connections makes
// room, those that moved no byte the longest first, whatever their phase,
// until it holds no more than a browser does. An upload cut this way stores
// nothing and is logged with its address; another address's upload goes on,
// and a browser's connections stay.
TEST_F(ServerTest, OutOfDescriptorsTheHeaviestAddressMakesRoom) {
  const std::string content = PatternBytes(300000, 9);
  auto upload = [&](const std::string& name) {
    const std::string body = MultipartBody({{"ufiles", name, content}});
    return RequestText("POST", "/upload", {{"Content-Type", MultipartType()}}, body);
  };
  auto readable = [](const Connection& c) {
    pollfd p{c.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  std::vector<Connection> browser;
  for (int i = 0; i < 6; ++i) {
    browser.emplace_back(port, "127.0.0.3");
    ASSERT_TRUE(browser.back().Send(RequestText("GET", "/status")));
    ASSERT_EQ(browser.back().Read().status, 200);
  }
  // The heaviest address: an upload inside its body, moved first; an idle
  // connection back to wait; partial heads.
  const std::string cutRequest = upload("cut.bin");
  std::vector<Connection> heavy;
  heavy.emplace_back(port);
  ASSERT_TRUE(heavy.back().Send(cutRequest.substr(0, cutRequest.size() / 2)));
  ASSERT_TRUE(WaitFor([&] { return OpenFileSizes(::getpid(), uploads).size() == 1; }));
  const size_t ended = http->RequestsEnded();
  heavy.emplace_back(port);
  ASSERT_TRUE(heavy.back().Send(RequestText("GET", "/status")));
  ASSERT_EQ(heavy.back().Read().status, 200);
  ASSERT_TRUE(WaitFor([&] { return http->RequestsEnded() >= ended + 1; }));
  while (heavy.size() < server::ConnectionTable::kKeptPerAddress + 4) {
    heavy.emplace_back(port);
    ASSERT_TRUE(heavy.back().Send("GET /status HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return http->HeadBytesHeld() > 0; }));
  // The phone, inside its upload too.
  const std::string keptRequest = upload("kept.bin");
  Connection phone(port, "127.0.0.2");
  ASSERT_TRUE(phone.Send(keptRequest.substr(0, keptRequest.size() / 2)));
  ASSERT_TRUE(WaitFor([&] { return OpenFileSizes(::getpid(), uploads).size() == 2; }));

  testing::internal::CaptureStderr();
  FailNextAccepts({EMFILE});
  EXPECT_EQ(FetchFrom("127.0.0.2", port, "GET", "/status").body, "VelmoraHQ_Status_OK");
  auto closed = [&] { return std::count_if(heavy.begin(), heavy.end(), readable); };
  EXPECT_TRUE(WaitFor([&] { return closed() == 4; })) << closed();
  EXPECT_TRUE(readable(heavy[0]));
  EXPECT_TRUE(readable(heavy[1]));
  ASSERT_TRUE(phone.Send(keptRequest.substr(keptRequest.size() / 2)));
  EXPECT_EQ(phone.Read().body, "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "kept.bin") == content);
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{"kept.bin"});
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = " descriptors ran short, request closed: [::ffff:127.0.0.1]:" + LocalPort(heavy[0]) + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // The others of the heaviest address and the browser's stay usable.
  for (size_t i = 2; i < heavy.size(); ++i) {
    if (readable(heavy[i])) continue;
    ASSERT_TRUE(heavy[i].Send("Host: x\r\n\r\n"));
    EXPECT_EQ(heavy[i].Read().status, 200) << i;
  }
  for (Connection& c : browser) {
    ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
    EXPECT_EQ(c.Read().status, 200);
  }
}

// A body drained after the reply, or read away before a close, waits for
// the client without a body buffer, and without what came with the head.
TEST_F(ServerTest, DrainsAndLingersWaitWithoutABuffer) {
  constexpr size_t kConnections = 200;
  std::vector<Connection> waiting;
  waiting.reserve(kConnections);
  const size_t before = HeapInUse();
  for (size_t i = 0; i < kConnections; ++i) {
    waiting.emplace_back(port);
    Connection& c = waiting.back();
    if (i % 2 == 0) {
      // Drained: a short unread body, all but its end sent.
      ASSERT_TRUE(c.Send(RequestText("POST", "/status", {{"Content-Length", "200000"}}) + std::string(150000, 'd')));
      EXPECT_EQ(c.Read().status, 200);
    } else {
      // Lingering: a refused request whose body keeps coming.
      ASSERT_TRUE(c.Send(RequestText("POST", "/upload", {{"Transfer-Encoding", "gzip"}}) + std::string(150000, 'l')));
      EXPECT_EQ(c.Read().status, 400);
    }
  }
  // The last replies may still be on their way out of their handlers.
  EXPECT_TRUE(WaitFor([&] { return http->BodyBuffersHeld() == 0; }, kNoDeadline)) << http->BodyBuffersHeld();
  if (!kOwnAllocator) {
    EXPECT_LE((HeapInUse() - std::min(before, HeapInUse())) / kConnections, 16u << 10);
  }
  // The drained ones are still usable once their body is in.
  ASSERT_TRUE(waiting[0].Send(std::string(50000, 'd') + RequestText("GET", "/status")));
  EXPECT_EQ(waiting[0].Read().body, "VelmoraHQ_Status_OK");
}

// A body buffer that cannot be had ends only its request, with nothing
// stored, and the server goes on. "/upload" answers it as every failure of
// its own: 500 and the failure's text; "/action", which would take the unread
// body for one without "power", gets 503.
TEST_F(ServerTest, FailedAllocationEndsOnlyItsRequest) {
  const std::string content = PatternBytes(2 << 20, 4);
  std::string chunked;
  const std::string body = MultipartBody({{"ufiles", "chunked.bin", content}});
  for (size_t at = 0; at < body.size(); at += 100000) {
    const std::string piece = body.substr(at, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const struct {
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {UploadRequest({{"ufiles", "plain.bin", content}}), 500, "Cannot allocate memory\n"},
      {RequestText("POST", "/upload", {{"Content-Type", MultipartType()}, {"Transfer-Encoding", "chunked"}}, chunked),
       500, "Cannot allocate memory\n"},
      {RequestText("POST", "/action", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "x=" + std::string(60 << 10, 'a')),
       503, "503 Service Unavailable\n"},
  };
  for (const auto& test : cases) {
    FailNextMaps(server::kBodyBufferBytes, 2);
    Connection c(port);
    ASSERT_TRUE(c.Send(test.request));
    Reply r = c.Read();
    EXPECT_EQ(r.status, test.status) << r.body;
    EXPECT_EQ(r.body, test.body);
    EXPECT_EQ(r.Header("Connection"), "close");
    FailNextMaps(0, 0);
  }
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
  EXPECT_EQ(Fetch(port, "POST", "/upload", {{"Content-Type", MultipartType()}},
                  MultipartBody({{"ufiles", "after.bin", content}})).body,
            "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "after.bin") == content);
}

// 300 heads of about 60 KiB in many fields, held by the server until every
// one is in, then ended at nearly the same moment and answered.
class BigHeadsTest : public ServerTest {
 protected:
  void SendHeadsTogether(std::vector<Connection>& load) {
    const std::string head = BigHead(true);
    for (int i = 0; i < 300; ++i) {
      load.emplace_back(port);
      ASSERT_TRUE(load.back().Send(head.substr(0, head.size() - 100)));
    }
    ASSERT_TRUE(WaitFor([&] { return http->HeadBytesHeld() >= (300u * 60 << 10) / 2; }, kNoDeadline))
        << http->HeadBytesHeld();
    for (auto& c : load) ASSERT_TRUE(c.Send(head.substr(head.size() - 100)));
    for (auto& c : load) ASSERT_EQ(c.Read().status, 200);
  }

  // RSS falls to below `before` plus `share` of the load within 10 s.
  static void ExpectGivenBack(size_t before, double share) {
    const size_t peak = StatusBytes("VmHWM:");  // some may be given back already
    ASSERT_GT(peak, before + (16 << 20));
    EXPECT_TRUE(WaitFor([&] { return ResidentBytes() < before + (peak - before) * share; }, kNoDeadline))
        << "before " << before / 1024 << " KiB, peak " << peak / 1024 << " KiB, now " << ResidentBytes() / 1024;
  }
};

// What many connections held goes back to the system once they end; most of
// it: what long-lived objects still pin between freed blocks stays.
TEST_F(BigHeadsTest, MemoryIsGivenBackAfterALoad) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  const size_t before = ResidentBytes();
  {
    std::vector<Connection> load;
    ASSERT_NO_FATAL_FAILURE(SendHeadsTogether(load));
  }
  ExpectGivenBack(before, 0.25);
}

// Idle connections after large heads hold nothing; what their requests freed
// must come back while they stay open, not only once they close. The
// connections themselves, the client's included, keep a little.
TEST_F(BigHeadsTest, MemoryIsGivenBackWhileIdleConnectionsStay) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  const size_t before = ResidentBytes();
  std::vector<Connection> idle;
  ASSERT_NO_FATAL_FAILURE(SendHeadsTogether(idle));
  ExpectGivenBack(before, 0.5);
}

// A reply whose write waits behind the others must not keep its request's
// fields meanwhile.
TEST_F(BigHeadsTest, RepliesWaitingToGoOutHoldNoRequest) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc's own figures only";
  const size_t before = ResidentBytes();
  std::vector<Connection> load;
  ASSERT_NO_FATAL_FAILURE(SendHeadsTogether(load));
  const size_t peak = StatusBytes("VmHWM:");
  EXPECT_LT(peak, before + (64 << 20)) << "before " << before / 1024 << " KiB, peak " << peak / 1024 << " KiB";
}
