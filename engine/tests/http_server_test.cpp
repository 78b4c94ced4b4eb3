// The HTTP server on a loopback port of its own, with the engine's routes.
#include "server/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "accept_fault.h"
#include "controllers/file.h"
#include "server/http_conditions.h"
#include "server/static_files.h"
#include "server_fixture.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Waits until this process holds `count` descriptors; false after `timeout`.
bool DescriptorsReach(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (OpenDescriptors() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
  // Two requests in one write; the replies come in order.
  ASSERT_TRUE(c.Send(RequestText("GET", "/d/dfiles/five.txt") + RequestText("GET", "/status")));
  Reply a = c.Read(), b = c.Read();
  EXPECT_EQ(a.body, "01234");
  EXPECT_EQ(b.body, "VelmoraHQ_Status_OK");
  EXPECT_FALSE(a.HasHeader("Connection"));
}

TEST_F(ServerTest, EveryReplyHasDateAndContentLength) {
  for (const char* target : {"/status", "/upload", "/", "/missing", "/d"}) {
    Reply r = Fetch(port, "GET", target);
    EXPECT_TRUE(server::ParseHttpDate(r.Header("Date"))) << target << " " << r.Header("Date");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << target;
  }
  Reply empty = Fetch(port, "GET", "/upload");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_FALSE(empty.HasHeader("Content-Type"));
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("HEAD", "/d/dfiles/five.txt")));
  Reply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  // No body bytes follow: the next reply starts right away.
  ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
  EXPECT_EQ(Fetch(port, "HEAD", "/upload").status, 405);
}

TEST_F(ServerTest, UncleanPathsAndBadRequests) {
  Reply r = Fetch(port, "GET", "/u/../status?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/status?x=1");
  EXPECT_EQ(Fetch(port, "GET", "//upload").Header("Location"), "/upload");
  EXPECT_EQ(Fetch(port, "GET", "/%zz").status, 400);
  Connection c(port);
  ASSERT_TRUE(c.Send("NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.PeerClosed());
  Reply big = Fetch(port, "GET", "/status", {{"X-Big", std::string(70000, 'x')}});
  EXPECT_EQ(big.status, 431);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredAtOnce) {
  std::string body = MultipartBody({{"ufiles", "a.txt", "after continue"}});
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("POST", "/upload",
                                 {{"Content-Type", MultipartType()},
                                  {"Content-Length", std::to_string(body.size())},
                                  {"Expect", "100-continue"}})));
  EXPECT_EQ(c.ReadRaw(25, kNoDeadline), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(body));
  Reply r = c.Read();
  EXPECT_EQ(r.body, "PC: File(s) Uploaded");
  EXPECT_EQ(ReadFile(uploads + "a.txt"), "after continue");
}

TEST_F(ServerTest, ExpectContinueRefusedWithoutReadingTheBody) {
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("PUT", "/upload", {{"Content-Length", "100000"}, {"Expect", "100-continue"}})));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, ShortUnreadBodyIsSkippedAndTheConnectionKept) {
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("POST", "/status", {}, std::string(5000, 'z')) + RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
}

TEST_F(ServerTest, ChunkedUpload) {
  std::string body = MultipartBody({{"ufiles", "chunked.bin", PatternBytes(300000)}});
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 70000) {
    std::string piece = body.substr(at, 70000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("POST", "/upload",
                                 {{"Content-Type", MultipartType()}, {"Transfer-Encoding", "chunked"}}, chunked) +
                     RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "PC: File(s) Uploaded");
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
  EXPECT_TRUE(ReadFile(uploads + "chunked.bin") == PatternBytes(300000));
}

// Without chunked as the final coding the body's end is unknown: it must not
// be read as the next request (here one that would reach /status).
TEST_F(ServerTest, TransferEncodingNotEndingInChunkedIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {{"Transfer-Encoding", "chunked, gzip"}},
      {{"Transfer-Encoding", "identity"}},
      {{"Transfer-Encoding", "gzip"}},
      {{"Transfer-Encoding", ""}},
      {{"Transfer-Encoding", "chunked, chunked"}},
      {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
      {{"Transfer-Encoding", "gzip"}, {"Content-Length", "0"}},
  };
  for (const auto& headers : cases) {
    const std::string label = headers.front().second + (headers.size() > 1 ? " + " + headers[1].second : "");
    for (const char* target : {"/status", "/upload"}) {
      Connection c(port);
      ASSERT_TRUE(c.Send(RequestText("POST", target, headers) + RequestText("GET", "/status")));
      Reply r = c.Read();
      EXPECT_EQ(r.status, 400) << label << " " << target;
      EXPECT_EQ(r.Header("Connection"), "close") << label;
      EXPECT_EQ(c.Read().status, 0) << label << ": the body was served as a request";
      EXPECT_TRUE(c.PeerClosed()) << label;
    }
  }
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
}

// RFC 9112 §6.1: a coding this server does not decode is refused before
// anything of the body is stored; the connection closes, since the body
// is not read.
TEST_F(ServerTest, CodingsOtherThanChunkedAreNotImplemented) {
  const std::string body = MultipartBody({{"ufiles", "coded.bin", "compressed bytes"}});
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string chunked = size + body + "\r\n0\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {{"Transfer-Encoding", "gzip, chunked"}},
      {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
      {{"Transfer-Encoding", "deflate ,CHUNKED"}},
      {{"Transfer-Encoding", "identity, chunked"}},
  };
  for (auto headers : cases) {
    const std::string label = headers.front().second;
    headers.emplace_back("Content-Type", MultipartType());
    Connection c(port);
    ASSERT_TRUE(c.Send(RequestText("POST", "/upload", headers, chunked) + RequestText("GET", "/status")));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 501) << label << " " << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << label;
    EXPECT_EQ(c.Read().status, 0) << label;
  }
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
}

TEST_F(ServerTest, MalformedChunkingIsABadRequest) {
  std::string body = MultipartBody({{"ufiles", "a.txt", "chunk"}});
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string good = size + body + "\r\n";
  for (const char* bad : {"zz\r\n", "-1\r\n", "\r\n", "1g\r\n", "fffffffffffffffff\r\n", "5\r\nabcdeXY\r\n"}) {
    for (const char* target : {"/upload", "/action"}) {
      Connection c(port);
      ASSERT_TRUE(c.Send(RequestText("POST", target,
                                     {{"Content-Type", std::string(target) == "/upload" ? MultipartType()
                                                                             : "application/x-www-form-urlencoded"},
                                      {"Transfer-Encoding", "chunked"}},
                                     good + bad)));
      Reply r = c.Read();
      EXPECT_EQ(r.status, 400) << bad << " " << target << " " << r.body;
      EXPECT_EQ(r.Header("Connection"), "close") << bad;
      EXPECT_TRUE(c.PeerClosed()) << bad;
    }
  }
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
}

TEST_F(ServerTest, LargeFileIsSentWholeAndInRanges) {
  const std::string content = PatternBytes(24 << 20, 7);
  WriteFile(dir / "wdoc/d/dfiles/big.dat", content);
  Connection c(port);
  ASSERT_TRUE(c.Send(RequestText("GET", "/d/dfiles/big.dat")));
  Reply whole = c.Read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content);
  ASSERT_TRUE(c.Send(RequestText("GET", "/d/dfiles/big.dat", {{"Range", "bytes=1000000-9999999"}})));
  Reply part = c.Read();
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(1000000, 9000000));
  // Several ranges: part headers between file pieces, on the same connection.
  ASSERT_TRUE(c.Send(RequestText("GET", "/d/dfiles/big.dat", {{"Range", "bytes=0-3,20000000-20000003"}})));
  Reply multi = c.Read();
  ASSERT_EQ(multi.status, 206);
  std::string boundary = multi.Header("Content-Type").substr(std::string("multipart/byteranges; boundary=").size());
  std::string type = "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_TRUE(multi.body == "--" + boundary + "\r\nContent-Range: bytes 0-3/25165824\r\n" + type + content.substr(0, 4) +
                                "\r\n--" + boundary + "\r\nContent-Range: bytes 20000000-20000003/25165824\r\n" + type +
                                content.substr(20000000, 4) + "\r\n--" + boundary + "--\r\n");
  ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
}

// A small file's body must not wait for the client's delayed ACK (Nagle):
// that costs about 40 ms per file on a page with many small files.
TEST_F(ServerTest, SmallFilesAreNotHeldBack) {
  Connection c(port);
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < 21; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(RequestText("GET", "/d/dfiles/five.txt")));
    ASSERT_EQ(c.Read().body, "01234");
    times.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2], 20ms);
}

TEST_F(ServerTest, Http10ConnectionEndsAfterTheReply) {
  Connection c(port);
  ASSERT_TRUE(c.Send("GET /status HTTP/1.0\r\n\r\n"));
  Reply r = c.Read();
  EXPECT_EQ(r.body, "VelmoraHQ_Status_OK");
  EXPECT_TRUE(c.PeerClosed());
  Connection keep(port);
  ASSERT_TRUE(keep.Send("GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(keep.Read().Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.Send("GET /status HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(keep.Read().body, "VelmoraHQ_Status_OK");
}

TEST_F(ServerTest, UploadStreamsLargeBodiesExactly) {
  const std::string content = PatternBytes(40 << 20, 3);
  Connection c(port);
  ASSERT_TRUE(c.Send(UploadRequest({{"ufiles", "big.bin", content}, {"ufiles", "small.txt", "s"}})));
  EXPECT_EQ(c.Read().body, "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "big.bin") == content);
  EXPECT_EQ(ReadFile(uploads + "small.txt"), "s");
}

// While a body streams in, the server asks the kernel to wake it only for
// large reads. A body that trickles in smaller pieces, and ends short of
// such a read, must still be taken as it comes; and the next request on the
// connection, a few bytes, must be read at once.
TEST_F(ServerTest, TricklingBodyAndTheNextRequestAreTakenAsTheyCome) {
  const std::string content = PatternBytes(700000, 5);
  const std::string request = UploadRequest({{"ufiles", "slow.bin", content}});
  Connection c(port);
  size_t at = 0;
  for (size_t piece : {1000, 90000, 300000, 210000}) {
    ASSERT_TRUE(c.Send(request.substr(at, piece)));
    at += piece;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c.Send(request.substr(at)));
  EXPECT_EQ(c.Read().body, "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "slow.bin") == content);
  ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
  EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
}

TEST_F(ServerTest, ClientGoneMidUploadLeavesNothing) {
  std::string request = UploadRequest({{"ufiles", "a.txt", "complete part"}, {"ufiles", "b.bin", PatternBytes(2 << 20)}});
  const size_t before = OpenDescriptors();
  {
    Connection c(port);
    ASSERT_TRUE(c.Send(request.substr(0, request.size() / 2)));
  }
  // The engine is still free to serve, and nothing of the cut request shows
  // up, also once the engine has let go of it.
  ASSERT_TRUE(Fetch(port, "POST", "/upload", {{"Content-Type", MultipartType()}},
                    MultipartBody({{"ufiles", "after.txt", "x"}})).status == 200);
  EXPECT_TRUE(DescriptorsReach(before, kNoDeadline)) << OpenDescriptors() << " descriptors, " << before << " before";
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{"after.txt"});
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"wdoc"}));
}

TEST_F(ServerTest, MalformedBodyIsAnswered500AndStoresNothing) {
  std::string body = MultipartBody({{"ufiles", "a.txt", "x"}}) + std::string(1 << 20, 'y');
  body.replace(body.find("--" + kBoundary + "--"), 4, "--XX");  // no closing delimiter
  Reply r = Fetch(port, "POST", "/upload", {{"Content-Type", MultipartType()}}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "multipart: unexpected end of body\n");
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
}

TEST_F(ServerTest, SimultaneousUploadsOfOneNameKeepBoth) {
  std::string first = UploadRequest({{"ufiles", "photo.jpg", PatternBytes(500000, 1)}});
  std::string second = UploadRequest({{"ufiles", "photo.jpg", PatternBytes(500000, 2)}});
  Connection a(port), b(port);
  ASSERT_TRUE(a.Send(first.substr(0, 1000)));
  ASSERT_TRUE(b.Send(second.substr(0, 1000)));
  ASSERT_TRUE(b.Send(second.substr(1000)));
  ASSERT_TRUE(a.Send(first.substr(1000)));
  EXPECT_EQ(a.Read().status, 200);
  EXPECT_EQ(b.Read().status, 200);
  ASSERT_EQ(ListDir(uploads), (std::vector<std::string>{"photo(1).jpg", "photo.jpg"}));
  std::set<std::string> contents{ReadFile(uploads + "photo.jpg"), ReadFile(uploads + "photo(1).jpg")};
  EXPECT_EQ(contents, (std::set<std::string>{PatternBytes(500000, 1), PatternBytes(500000, 2)}));
}

// accept(2) fails now and then on a busy or changing system; each such error
// is logged once and the engine serves on, the upload in progress included.
// Accepts that succeed in between (as they do while connections close and
// free descriptors) do not make the same errors log again.
TEST_F(ServerTest, AcceptErrorsAreRetriedAndLoggedOnce) {
  const std::string content = PatternBytes(300000, 5);
  const std::string body = MultipartBody({{"ufiles", "during.bin", content}});
  // Out of descriptors, the address holding most makes room: another's
  // idle connections, more than the injected failures can close.
  std::vector<Connection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Connected());
  }
  Connection uploading(port, "127.0.0.2");
  ASSERT_TRUE(uploading.Send(UploadHeadExpectingContinue(body.size())));
  ASSERT_EQ(uploading.ReadRaw(25, kNoDeadline), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(uploading.Send(body.substr(0, body.size() / 2)));

  testing::internal::CaptureStderr();
  // (EPROTO and ECONNABORTED, a client gone before it was taken, the socket
  // layer retries by itself.)
  const int errors[] = {ENFILE, EMFILE, ENOBUFS, ENOMEM, EPERM, ENETDOWN, EHOSTUNREACH, ENONET, ETIMEDOUT};
  for (int round = 0; round < 2; ++round) {
    for (int error : errors) {
      FailNextAccepts({error, error, error});
      Reply r = Fetch(port, "GET", "/status");
      EXPECT_EQ(r.body, "VelmoraHQ_Status_OK") << std::strerror(error);
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(uploading.Send(body.substr(body.size() / 2)));
  EXPECT_EQ(uploading.Read().body, "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "during.bin") == content);
  // Each error logged once, not once per retry or per round.
  for (int error : errors) {
    const std::string line = "accept: " + std::string(std::strerror(error)) + "\n";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << std::strerror(error) << "\n" << log;
  }
}

TEST_F(ServerTest, HundredsOfIdleConnectionsDoNotStopService) {
  std::vector<Connection> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Connected());
    if (i % 3 == 0) idle.back().Send("GET /status HTTP/1.1\r\nHost: x\r\n");  // never finished
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(port, "GET", "/status").body, "VelmoraHQ_Status_OK");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // And the idle ones are still served when they speak.
  ASSERT_TRUE(idle[1].Send(RequestText("GET", "/status")));
  EXPECT_EQ(idle[1].Read().body, "VelmoraHQ_Status_OK");
}

namespace {

class StallTest : public ServerTest {
 protected:
  StallTest() { stallTimeout = 400ms; }
};

}  // namespace

TEST_F(StallTest, StalledRequestsEndIdleConnectionsStay) {
  WriteFile(dir / "wdoc/d/dfiles/big.bin", PatternBytes(16 << 20));
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: " + MultipartType() + "\r\n";
  const std::string partHead = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"a.bin\"\r\n\r\n";
  const std::string stalled[] = {
      // The body stops after a little, or after more than both buffers hold.
      head + "Content-Length: 10000000\r\n\r\n" + partHead + PatternBytes(100000),
      head + "Content-Length: 10000000\r\n\r\n" + partHead + PatternBytes(3 << 20),
      // The client never sends the body it announced.
      head + "Content-Length: 10000000\r\nExpect: 100-continue\r\n\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + partHead + PatternBytes(1000),
      // The client does not read the file it asked for.
      RequestText("GET", "/d/dfiles/big.bin"),
  };
  testing::internal::CaptureStderr();  // before counting: it opens a file
  const size_t before = OpenDescriptors();
  Connection idle(port);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  ASSERT_EQ(idle.Read().status, 200);
  std::vector<Connection> clients;
  for (const std::string& request : stalled) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().Send(request));
  }
  const auto start = std::chrono::steady_clock::now();
  // Both ends of every connection while the requests run; then the clients' ends only.
  const size_t clientEnds = 1 + std::size(stalled);
  while (OpenDescriptors() < before + 2 * clientEnds) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(DescriptorsReach(before + 1 + clientEnds, kNoDeadline));
  EXPECT_GE(std::chrono::steady_clock::now() - start, stallTimeout - 50ms);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(clients[i].PeerClosed()) << i;
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
  // Each end is logged with the client's address.
  const std::string log = testing::internal::GetCapturedStderr();
  for (const Connection& c : clients) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string line = "request stalled, closed: [::ffff:127.0.0.1]:" + std::to_string(ntohs(address.sin_port)) + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }

  std::this_thread::sleep_until(start + 3 * stallTimeout);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  EXPECT_EQ(idle.Read().body, "VelmoraHQ_Status_OK");
}

// Every byte received counts as progress, whether the body is chunked or not
// and whether or not a read of the server's has completed.
TEST_F(StallTest, SlowUploadThatKeepsMovingSucceeds) {
  const std::string content = PatternBytes(600000, 6);
  const std::string body = MultipartBody({{"ufiles", "slow.bin", content}});
  constexpr size_t kPiece = 65524;
  std::vector<std::string> plain, chunked;
  for (size_t at = 0; at < body.size(); at += kPiece) {
    const std::string piece = body.substr(at, kPiece);
    plain.push_back(piece);
    // As curl sends: one whole chunk per write.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked.push_back(size + piece + "\r\n");
  }
  chunked.push_back("0\r\n\r\n");
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;
  } cases[] = {
      {{{"Content-Length", std::to_string(body.size())}}, plain},
      {{{"Transfer-Encoding", "chunked"}}, chunked},
  };
  for (auto& [headers, pieces] : cases) {
    headers.emplace_back("Content-Type", MultipartType());
    headers.emplace_back("Expect", "100-continue");
    Connection c(port);
    ASSERT_TRUE(c.Send(RequestText("POST", "/upload", headers)));
    ASSERT_EQ(c.ReadRaw(25, kNoDeadline), "HTTP/1.1 100 Continue\r\n\r\n");
    // Pieces a quarter of the time-out apart, for five times the time-out.
    for (const std::string& piece : pieces) {
      std::this_thread::sleep_for(stallTimeout / 4);
      ASSERT_TRUE(c.Send(piece)) << headers.front().first;
    }
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << headers.front().first << " " << r.body;
    EXPECT_TRUE(ReadFile(uploads + "slow.bin") == content) << headers.front().first;
    std::filesystem::remove(uploads + "slow.bin");
  }
}
