// The real VelmoraEngine binary on port 8016, started in a scratch working folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");

// The log without its time stamps, after checking that every line has one.
std::string Messages(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    EXPECT_TRUE(std::regex_search(line, kStamp, std::regex_constants::match_continuous)) << line;
    out += line.substr(std::min<size_t>(20, line.size())) + "\n";
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

const std::string kStartLog = "Velmora Engine v1007 (c) VelmoraHQ\n./wdoc\nRunning\n";

// Other clients on the network: loopback addresses of their own. Hostile
// connections come from 127.0.0.1.
const std::string kPhone = "127.0.0.2";
const std::string kBrowser = "127.0.0.3";

size_t Descriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kNoDeadline) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True when the peer has sent something (or closed) that was not read yet.
bool Readable(const Connection& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A client waiting for "100 Continue" knows its request is past the head.
std::string UploadHeadExpectingContinue(size_t bodySize) {
  return RequestText("POST", "/upload",
                     {{"Content-Type", MultipartType()},
                      {"Content-Length", std::to_string(bodySize)},
                      {"Expect", "100-continue"}});
}

class EngineTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::string uploads = dir / "wdoc/u/ufiles/";
  void SetUp() override {
    MakeDirs(uploads);
    MakeDirs(dir / "wdoc/d/dfiles");
    WriteFile(dir / "wdoc/index.html", "<html>root</html>");
    WriteFile(dir / "wdoc/u/index.html", "<html>guard</html>");
    WriteFile(dir / "wdoc/d/dfiles/long.dat", "0123456789abcdefghij");
    WriteFile(dir / "secret.txt", "outside the root");
  }
  // Starts the engine; while some other program holds the port (another
  // engine of a concurrent test run), the engine ends at once with 0: retry.
  std::unique_ptr<EngineProcess> Start(std::vector<std::string> args = {"abcdef", "./wdoc"}) {
    for (;;) {
      auto engine = std::make_unique<EngineProcess>(dir.Path(), args);
      if (engine->WaitReady()) return engine;
      if (engine->ExitStatus() != 0) {
        ADD_FAILURE() << "engine did not start: " << engine->Log();
        return engine;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
};

}  // namespace

TEST_F(EngineTest, TooFewArgumentsExit2WithoutBanner) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"abcdef"}}) {
    EngineProcess engine(dir.Path(), args);
    EXPECT_EQ(engine.WaitExit(), 2);
    EXPECT_EQ(engine.Log().find("Velmora Engine"), std::string::npos);
  }
}

TEST_F(EngineTest, StartsWithThreeLinesAndLogsNothingForPlainRequests) {
  auto engine = Start({"", "./wdoc"});  // the first argument is never read
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/").body, "<html>root</html>");
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/upload").status, 200);
  EXPECT_EQ(Fetch(kEnginePort, "PUT", "/upload").status, 405);
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/action").body, "action-");
  EXPECT_EQ(Messages(engine->Log()), kStartLog);
}

TEST_F(EngineTest, PortInUseEndsWithStatus0AfterRunning) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kEnginePort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "port 8016 stays busy";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(::listen(holder, 4), 0);
  EngineProcess engine(dir.Path(), {"abcdef", "./wdoc"});
  EXPECT_EQ(engine.WaitExit(), 0);
  EXPECT_EQ(Messages(engine.Log()), kStartLog);
  ::close(holder);
}

TEST_F(EngineTest, SecondEngineEndsAndTheFirstServesOn) {
  auto first = Start();
  EngineProcess second(dir.Path(), {"x", "./wdoc"});
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");
}

TEST_F(EngineTest, PowerEndsWithStatus1BeforeAnyReply) {
  struct {
    std::string request;
  } cases[] = {
      {RequestText("GET", "/action?power")},
      {RequestText("POST", "/action", {{"Content-Type", "application/x-www-form-urlencoded"}}, "power=off")},
  };
  for (const auto& c : cases) {
    auto engine = Start();
    Connection conn(kEnginePort);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadRaw(1, kNoDeadline), "");  // closed without a byte
    EXPECT_EQ(engine->WaitExit(), 1);
    EXPECT_EQ(Messages(engine->Log()), kStartLog);
  }
}

// An <img> or fetch from any page open in the PC's browser comes from loopback too.
TEST_F(EngineTest, PowerFromAWebPageLeavesTheEngineRunning) {
  auto engine = Start();
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/action?power", {{"Origin", "http://example.com"}}).body, "action-");
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/action?power=1", {{"Sec-Fetch-Site", "cross-site"}}).body, "action-");
  EXPECT_EQ(Fetch(kEnginePort, "POST", "/action",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Sec-Fetch-Site", "same-site"}}, "power=")
                .body,
            "action-");
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");
  EXPECT_EQ(engine->WaitExit(100ms), -1);
}

// Tests shorten the time a request head may take with VELMORA_TEST_HEAD_MS;
// its end is logged with the client's address. Idle connections stay.
TEST_F(EngineTest, HeadTimeEndsAPartialHead) {
  ::setenv("VELMORA_TEST_HEAD_MS", "300", 1);
  auto engine = Start();
  ::unsetenv("VELMORA_TEST_HEAD_MS");
  Connection idle(kEnginePort);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  ASSERT_EQ(idle.Read().status, 200);
  Connection partial(kEnginePort);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(partial.Send("GET /status HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  std::this_thread::sleep_until(start + 600ms);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/status")));
  EXPECT_EQ(idle.Read().body, "VelmoraHQ_Status_OK");
  const std::string log = engine->Log();
  EXPECT_NE(log.find(" request head too slow, closed: [::ffff:127.0.0.1]:"), std::string::npos) << log;
}

// Descriptors running short, the engine closes connections of the address
// that holds most, the longest waiting first, and takes the new ones; the
// phone's upload in flight goes on and arrives whole.
TEST_F(EngineTest, OutOfDescriptorsWaitingConnectionsMakeRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs a pipe to check a virtual call: out of
  // descriptors it takes the call for a fault and ends the engine.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  auto engine = Start();
  const std::string content = PatternBytes(3 << 20, 8);
  const std::string body = MultipartBody({{"ufiles", "kept.bin", content}});
  Connection uploading(kEnginePort, kPhone);
  // Inside its request, its part file open, before descriptors run out.
  ASSERT_TRUE(uploading.Send(UploadHeadExpectingContinue(body.size())));
  ASSERT_EQ(uploading.ReadRaw(25, kNoDeadline), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(uploading.Send(body.substr(0, body.size() / 2)));
  ASSERT_TRUE(WaitFor([&] { return OpenFileSizes(engine->Pid(), uploads).size() == 1; }));
  const rlimit low{64, 64};
  ASSERT_EQ(::prlimit(engine->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<Connection> waiting;
  for (int i = 0; i < 100; ++i) {
    waiting.emplace_back(kEnginePort);
    ASSERT_TRUE(waiting.back().Connected());
    if (i % 2) {
      ASSERT_TRUE(waiting.back().Send("GET /status HTTP/1.1\r\n"));  // a partial head
    }
  }
  Reply status = FetchFrom(kPhone, kEnginePort, "GET", "/status");
  EXPECT_EQ(status.body, "VelmoraHQ_Status_OK") << engine->Log();
  EXPECT_TRUE(waiting.front().PeerClosed());
  EXPECT_TRUE(waiting[1].PeerClosed());

  ASSERT_TRUE(uploading.Send(body.substr(body.size() / 2)));
  EXPECT_EQ(uploading.Read().body, "PC: File(s) Uploaded");
  EXPECT_TRUE(ReadFile(uploads + "kept.bin") == content);
  EXPECT_EQ(engine->WaitExit(100ms), -1) << engine->Log();
}

// Stored parts hold their files open until the reply, within half the
// descriptor limit, and one address within its share of that: a quarter, or
// half where it is small. Many uploads from one address that each hold 16
// parts and a 17th under way leave the phone, from an address of its own,
// room for a request of many files. A request over its share fails with 500
// and lets go of everything; one within it is stored whole.
TEST_F(EngineTest, OneAddressCannotTakeThePhonesRoomForParts) {
  auto engine = Start();
  const pid_t pid = engine->Pid();
  const rlimit low{512, 512};  // 256 for parts, 128 for one address
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  constexpr size_t kHeld = 512 / 32 + 2;
  constexpr size_t kParts = 17;
  // Held: everything but the end of the 17th part, so every part's file stays open.
  std::vector<std::string> rests;
  std::vector<Connection> held;
  held.reserve(kHeld);
  for (size_t i = 0; i < kHeld; ++i) {
    std::vector<Part> parts;
    for (size_t k = 0; k < kParts; ++k)
      parts.push_back({"ufiles", "h" + std::to_string(i) + "-" + std::to_string(k), k + 1 < kParts ? "" : "xy"});
    const std::string body = MultipartBody(parts);
    const size_t cut = body.rfind("y\r\n--");
    rests.push_back(body.substr(cut));
    const size_t before = OpenFileSizes(pid, uploads).size();
    held.emplace_back(kEnginePort);
    Connection& c = held.back();
    ASSERT_TRUE(c.Send(RequestText("POST", "/upload", {{"Content-Type", MultipartType()}, {"Content-Length", std::to_string(body.size())}}) +
                       body.substr(0, cut)));
    // Either all its parts are open in the engine, or it was answered.
    ASSERT_TRUE(WaitFor([&] { return OpenFileSizes(pid, uploads).size() == before + kParts || Readable(c); }));
  }

  // The phone: a large photo and many small files at once.
  const std::string photo = PatternBytes(1 << 20, 3);
  std::vector<Part> phoneParts = {{"ufiles", "photo.jpg", photo}};
  for (int k = 0; k < 64; ++k) phoneParts.push_back({"ufiles", "small" + std::to_string(k) + ".txt", "s"});
  EXPECT_EQ(FetchFrom(kPhone, kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");
  Reply phone = FetchFrom(kPhone, kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}}, MultipartBody(phoneParts));
  EXPECT_EQ(phone.status, 200) << phone.body;
  EXPECT_TRUE(ReadFile(uploads + "photo.jpg") == photo);

  // Over the share of their address (7 requests of 17 hold 119 of 128): 500
  // at their 10th part, nothing stored, nothing held.
  for (size_t i = 7; i < kHeld; ++i) {
    Reply r = held[i].Read();
    EXPECT_EQ(r.status, 500) << i;
    EXPECT_EQ(r.body, "open ./wdoc/u/ufiles/h" + std::to_string(i) + "-9: Too many open files\n") << i;
  }
  // Within it: stored whole once its body ends.
  ASSERT_TRUE(held[0].Send(rests[0]));
  EXPECT_EQ(held[0].Read().body, "PC: File(s) Uploaded");
  EXPECT_EQ(ListDir(uploads).size(), kParts + phoneParts.size());
  held.clear();
  EXPECT_TRUE(WaitFor([&] { return OpenFileSizes(pid, uploads).empty(); }));
  EXPECT_EQ(engine->WaitExit(100ms), -1) << engine->Log();
}

// Downloads that nobody reads each hold a socket and a file. When
// descriptors run short the address that holds most connections gives them
// back, those that moved no byte the longest first, so the phone is served
// and a browser's connections on another address stay.
TEST_F(EngineTest, DownloadsNobodyReadsLeaveThePhoneRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  WriteFile(dir / "wdoc/d/dfiles/big.bin", "");
  ASSERT_EQ(::truncate((dir / "wdoc/d/dfiles/big.bin").c_str(), 64 << 20), 0);
  auto engine = Start();
  const pid_t pid = engine->Pid();
  constexpr rlim_t kLimit = 256;
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<Connection> browser;
  for (int i = 0; i < 6; ++i) {
    browser.emplace_back(kEnginePort, kBrowser);
    ASSERT_TRUE(browser.back().Send(RequestText("GET", "/status")));
    ASSERT_EQ(browser.back().Read().status, 200);
  }
  // Two descriptors each: more than the engine may hold.
  std::vector<Connection> readers;
  for (size_t i = 0; i < kLimit / 2 + 20; ++i) {
    readers.emplace_back(kEnginePort, "127.0.0.1", 4096);
    ASSERT_TRUE(readers.back().Send(RequestText("GET", "/d/dfiles/big.bin")));
  }
  // Each was taken: its reply began, or it was closed.
  EXPECT_TRUE(WaitFor([&] { return std::all_of(readers.begin(), readers.end(), Readable); }))
      << std::count_if(readers.begin(), readers.end(), Readable) << " of " << readers.size() << " taken";

  EXPECT_EQ(FetchFrom(kPhone, kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");
  const std::string photo = PatternBytes(1 << 20, 5);
  Reply phone = FetchFrom(kPhone, kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}},
                          MultipartBody({{"ufiles", "photo.jpg", photo}, {"ufiles", "note.txt", "n"}}));
  EXPECT_EQ(phone.status, 200) << phone.body;
  EXPECT_TRUE(ReadFile(uploads + "photo.jpg") == photo);
  for (Connection& c : browser) {
    ASSERT_TRUE(c.Send(RequestText("GET", "/status")));
    EXPECT_EQ(c.Read().body, "VelmoraHQ_Status_OK");
  }
  EXPECT_LT(Descriptors(pid), kLimit);
  EXPECT_EQ(engine->WaitExit(100ms), -1) << engine->Log();
}

TEST_F(EngineTest, RoutesAndFileServer) {
  auto engine = Start();
  struct {
    const char* method;
    const char* target;
    int status;
    const char* header;
    const char* value;
    const char* body;
  } cases[] = {
      {"GET", "/u", 301, "Location", "u/", nullptr},
      {"GET", "/u/index.html", 301, "Location", "./", nullptr},
      {"GET", "/u/", 200, "Content-Type", "text/html; charset=utf-8", "<html>guard</html>"},
      {"GET", "/status/", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/upload/", 404, "", "", "404 page not found\n"},
      {"GET", "/nothing.html", 404, "", "", "404 page not found\n"},
      {"GET", "/u/../status", 301, "Location", "/status", nullptr},
      {"POST", "/status", 200, "Access-Control-Allow-Origin", "*", "VelmoraHQ_Status_OK"},
      {"GET", "/d/dfiles/long.dat", 200, "Last-Modified", nullptr, "0123456789abcdefghij"},
      {"GET", "/upload?x=1", 200, "Content-Length", "0", ""},
      {"DELETE", "/upload", 405, "Content-Length", "0", ""},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(kEnginePort, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (*c.header && c.value) {
      EXPECT_EQ(r.Header(c.header), c.value) << c.target;
    } else if (*c.header) {
      EXPECT_TRUE(r.HasHeader(c.header)) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  Reply range = Fetch(kEnginePort, "GET", "/d/dfiles/long.dat", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "0123456789");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 0-9/20");
}

TEST_F(EngineTest, RawTraversalTargetsNeverReachOutside) {
  auto engine = Start();
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
                             "/..%5csecret.txt", "/..\\secret.txt", "/u/%2e%2e/%2e%2e/secret.txt",
                             "/u/..%2f..%2fsecret.txt"}) {
    Connection c(kEnginePort);
    ASSERT_TRUE(c.Send(RequestText("GET", target)));
    Reply r = c.Read();
    EXPECT_NE(r.body, "outside the root") << target;
    if (r.status == 301) {
      Reply next = Fetch(kEnginePort, "GET", r.Header("Location"));
      EXPECT_NE(next.body, "outside the root") << target;
    }
  }
}

TEST_F(EngineTest, UploadStoresLogsAndReleasesFiles) {
  auto engine = Start();
  Reply r = Fetch(kEnginePort, "POST", "/upload?id=q", {{"Content-Type", MultipartType()}},
                  MultipartBody({{"id", "", "7"},
                                 {"ufiles", "first.jpg", "1"},
                                 {"ufiles", "sub/second.jpg", "22"},
                                 {"ufiles", "index.html", "not the guard"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PC: File(s) Uploaded");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.HasHeader("Server"));
  EXPECT_EQ(ListDir(uploads), (std::vector<std::string>{"first.jpg", "index.html", "second.jpg"}));
  EXPECT_EQ(ReadFile(uploads + "index.html"), "not the guard");
  // The reply comes only after every file was let go: the in-use test passes at once.
  for (const auto& name : ListDir(uploads)) {
    int fd = ::open((uploads + name).c_str(), O_RDWR);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name;
    ::close(fd);
  }
  EXPECT_EQ(Messages(engine->Log()), kStartLog +
                                         "post received\n"
                                         "upload file\nfirst.jpg\n[q 7]\n"
                                         "upload file\nsub/second.jpg\n[q 7]\n"
                                         "upload file\nindex.html\n[q 7]\n");
  Reply bad = Fetch(kEnginePort, "POST", "/upload", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "request Content-Type isn't multipart/form-data\n");
  EXPECT_EQ(bad.Header("X-Content-Type-Options"), "nosniff");
}

// What a phone posted waits in the upload folder until the desktop program
// moves it; no one on the network reads it there, whatever the spelling.
TEST_F(EngineTest, UploadsAreNotServedWhileTheyWait) {
  const std::string photo = PatternBytes(5000, 3);
  for (const char* root : {"./wdoc", "wdoc/"}) {
    SCOPED_TRACE(root);
    auto engine = Start({"abcdef", root});
    Reply stored = Fetch(kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}},
                         MultipartBody({{"ufiles", "IMG_1234.JPG", photo}}));
    ASSERT_EQ(stored.body, "PC: File(s) Uploaded");
    ASSERT_TRUE(ReadFile(uploads + "IMG_1234.JPG") == photo);
    for (const char* target :
         {"/u/ufiles/IMG_1234.JPG", "/u/ufiles%2FIMG_1234.JPG", "/u/ufiles/", "/d/../u/ufiles/IMG_1234.JPG"}) {
      Reply r = Fetch(kEnginePort, "GET", target);
      if (r.status == 301) r = Fetch(kEnginePort, "GET", r.Header("Location"));
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, "404 page not found\n") << target;
    }
    EXPECT_EQ(Fetch(kEnginePort, "HEAD", "/u/ufiles/IMG_1234.JPG").status, 404);
    EXPECT_EQ(Fetch(kEnginePort, "GET", "/u/").body, "<html>guard</html>");
    EXPECT_EQ(Fetch(kEnginePort, "GET", "/d/dfiles/long.dat").body, "0123456789abcdefghij");
    ASSERT_EQ(::unlink((uploads + "IMG_1234.JPG").c_str()), 0);
  }
}

TEST_F(EngineTest, WhileAnUploadRunsNothingShowsUnderItsName) {
  auto engine = Start();
  std::string body = MultipartBody({{"ufiles", "slow.bin", PatternBytes(1 << 20)}});
  Connection c(kEnginePort);
  ASSERT_TRUE(c.Send(RequestText("POST", "/upload", {{"Content-Type", MultipartType()}, {"Content-Length", std::to_string(body.size())}})));
  ASSERT_TRUE(c.Send(body.substr(0, body.size() - 100)));
  // All but the end of the part's content is in its file (what could be the
  // start of a boundary is held back).
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<off_t> sizes = OpenFileSizes(engine->Pid(), uploads);
    return sizes.size() == 1 && sizes.front() >= (1 << 20) - 200;
  }));
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"engine-stderr.log", "secret.txt", "wdoc"}));
  ASSERT_TRUE(c.Send(body.substr(body.size() - 100)));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(ReadFile(uploads + "slow.bin") == PatternBytes(1 << 20));
}

// One request of many parts and a long id logs the id once per part: what
// each line shows is bounded, so the log stays small and the reply prompt.
TEST_F(EngineTest, ManyPartsWithALongIdLogFewBytes) {
  constexpr size_t kParts = 1000;
  constexpr size_t kMaxLogBytes = 2'000'000;
  auto engine = Start();
  const size_t startLog = engine->Log().size();
  std::vector<Part> parts = {{"id", "", std::string(64 << 10, '\x01')}};
  for (size_t i = 0; i < kParts; ++i) parts.push_back({"ufiles", "e" + std::to_string(i), ""});
  Reply r = Fetch(kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}}, MultipartBody(parts));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ListDir(uploads).size(), kParts);
  // The reply follows the handler's last line.
  const std::string log = engine->Log().substr(startLog);
  EXPECT_LT(log.size(), kMaxLogBytes);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(1 + 3 * kParts));
  EXPECT_NE(log.find(" bytes)]\n"), std::string::npos);
}

// Two network namespaces joined by a veth pair: the engine in one, a
// "phone" in the other. Nothing outside them is touched.
class OtherHostTest : public EngineTest {
 protected:
  std::string engineNs = "vlm-e" + std::to_string(::getpid());
  std::string phoneNs = "vlm-p" + std::to_string(::getpid());
  bool ready = false;

  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  // curl inside a namespace; prints the body and, on its own line, the status (000: no reply).
  std::string Curl(const std::string& ns, const std::string& url) {
    std::string command = "ip netns exec " + ns + " curl -s -m 5 -w '\\n%{http_code}' '" + url + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  void SetUp() override {
    EngineTest::SetUp();
    std::string veth = "vlm" + std::to_string(::getpid() % 100000);
    ready = Run("ip netns add " + engineNs) && Run("ip netns add " + phoneNs) &&
            Run("ip link add " + veth + "a netns " + engineNs + " type veth peer name " + veth + "b netns " + phoneNs) &&
            Run("ip -n " + engineNs + " addr add 10.231.7.1/24 dev " + veth + "a") &&
            Run("ip -n " + phoneNs + " addr add 10.231.7.2/24 dev " + veth + "b") &&
            Run("ip -n " + engineNs + " link set " + veth + "a up") &&
            Run("ip -n " + phoneNs + " link set " + veth + "b up") &&
            Run("ip -n " + engineNs + " link set lo up");
  }
  void TearDown() override {
    Run("ip netns del " + engineNs);
    Run("ip netns del " + phoneNs);
  }
};

TEST_F(OtherHostTest, PowerOnlyFromThePcItself) {
  if (!ready) GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
  EngineProcess engine(dir.Path(), {"abcdef", "./wdoc"}, engineNs);
  ASSERT_TRUE(engine.WaitReady()) << engine.Log();
  EXPECT_EQ(Curl(phoneNs, "http://10.231.7.1:8016/status"), "VelmoraHQ_Status_OK\n200");
  EXPECT_EQ(Curl(phoneNs, "http://10.231.7.1:8016/action?power=1"), "action-\n200");
  EXPECT_EQ(engine.WaitExit(200ms), -1) << "the engine must still run";
  EXPECT_EQ(Curl(phoneNs, "http://10.231.7.1:8016/status"), "VelmoraHQ_Status_OK\n200");
  // From the engine's own host, over loopback, it ends.
  EXPECT_EQ(Curl(engineNs, "http://127.0.0.1:8016/action?power=1"), "\n000");
  EXPECT_EQ(engine.WaitExit(), 1);
}

// A small tmpfs as the upload folder: the disk fills during the body.
class FullDiskTest : public EngineTest {
 protected:
  bool mounted = false;
  void SetUp() override {
    EngineTest::SetUp();
    mounted = ::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  void TearDown() override {
    if (mounted) ::umount2(uploads.c_str(), MNT_DETACH);
  }
  uint64_t FreeBytes() {
    struct statvfs s{};
    ::statvfs(uploads.c_str(), &s);
    return uint64_t(s.f_bavail) * s.f_frsize;
  }
};

TEST_F(FullDiskTest, FailedWriteAnswers500AndFreesTheSpace) {
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
  auto engine = Start();
  const uint64_t freeBefore = FreeBytes();
  Reply full = Fetch(kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}},
                     MultipartBody({{"ufiles", "fits.txt", "small"}, {"ufiles", "big.bin", PatternBytes(1 << 20)}}));
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "write ./wdoc/u/ufiles/big.bin: No space left on device\n");
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{});  // the whole request failed
  EXPECT_TRUE(WaitFor([&] { return FreeBytes() == freeBefore; })) << FreeBytes() << " free, " << freeBefore << " before";
  Reply after = Fetch(kEnginePort, "POST", "/upload", {{"Content-Type", MultipartType()}},
                      MultipartBody({{"ufiles", "fits.txt", "small"}}));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(ReadFile(uploads + "fits.txt"), "small");
}

// The web folder's "u" on exFAT through FUSE, which ignores case in names and
// gives each spelling an inode of its own. Needs root, exfatprogs and exfat-fuse.
class CaseBlindFolderTest : public EngineTest {
 protected:
  std::string loop;
  bool mounted = false;

  static std::string Output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char chunk[256];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    const int status = ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "";
  }

  void SetUp() override {
    EngineTest::SetUp();
    const std::string image = dir / "u.img";
    if (Output("truncate -s 8M " + image + " && mkfs.exfat " + image + " >/dev/null && echo made").empty()) return;
    loop = Output("losetup -f --show " + image);
    if (loop.empty()) return;
    // Over the folders the fixture made, hidden while it is mounted.
    const std::string mount = "mount.exfat-fuse -o nonempty " + loop + " " + dir / "wdoc/u";
    mounted = !Output(mount + " >/dev/null && echo mounted").empty();
    if (!mounted) return;
    MakeDirs(uploads);
    WriteFile(dir / "wdoc/u/index.html", "<html>guard</html>");
  }
  void TearDown() override {
    if (mounted) Output("umount " + dir / "wdoc/u");
    if (!loop.empty()) Output("losetup -d " + loop);
  }
};

TEST_F(CaseBlindFolderTest, UploadsAreNotServedUnderAnyCase) {
  if (!mounted) GTEST_SKIP() << "cannot mount exFAT here (needs root, exfatprogs and exfat-fuse)";
  WriteFile(uploads + "IMG_1234.JPG", "left from an earlier run");
  auto engine = Start();
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/u/INDEX.HTML").body, "<html>guard</html>");  // case is ignored here
  for (const char* target : {"/u/ufiles/IMG_1234.JPG", "/u/UFILES/img_1234.jpg", "/u/uFiles/IMG_1234.JPG",
                             "/u/ufiles/img_1234.JPG", "/u/UFILES/"}) {
    Reply r = Fetch(kEnginePort, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}
