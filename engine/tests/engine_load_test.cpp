// The real engine under a load: a thousand stalled uploads from one client and
// two requests of a thousand file parts each from two others (one address
// holds at most a share of the stored parts' descriptors), held open
// together. The engine must stay small, keep serving others, and free
// everything once the stalled requests time out. Prints the figures it measures.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStalledUploads = 1000;
constexpr size_t kStalledBytes = 3 << 19;  // 1.5 MiB of body each
constexpr size_t kStalledFileBytes = 64 << 10;
constexpr size_t kPartRequests = 2;
constexpr size_t kPartsPerRequest = 1000;
constexpr size_t kBigUpload = 100'000'000;
constexpr size_t kMaxRss = 256 << 20;
// Long enough for the whole load to be in place and measured on a slow machine.
constexpr auto kStallTimeout = 20s;

// A network namespace of this process's own, so port 8016 is ours alone; false
// where that is not allowed (the test then shares loopback, under a lock).
bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  return up;
}

void RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

size_t Descriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// A "VmRSS"-style line of /proc/<pid>/status, in bytes.
size_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string FilePartHead(const std::string& fileName) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"" +
         fileName + "\"\r\n\r\n";
}

// The head of an upload whose announced body is far longer than what follows.
std::string UnfinishedUploadHead(bool chunked = false) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + MultipartType() +
         (chunked ? "\r\nTransfer-Encoding: chunked\r\n\r\n2000000\r\n" : "\r\nContent-Length: 200000000\r\n\r\n");
}

}  // namespace

TEST(EngineLoad, OneClientCannotExhaustTheEngine) {
  RaiseDescriptorLimit();
  const bool ownNamespace = EnterOwnNetworkNamespace();
  ScratchDir dir;
  const std::string uploads = dir / "wdoc/u/ufiles/";
  MakeDirs(uploads);
  WriteFile(dir / "wdoc/index.html", "<html>root</html>");
  ::setenv("VELMORA_TEST_STALL_MS", std::to_string(std::chrono::milliseconds(kStallTimeout).count()).c_str(), 1);

  std::unique_ptr<EngineProcess> engine;
  for (;;) {  // another test's engine may hold the port
    engine = std::make_unique<EngineProcess>(dir.Path(), std::vector<std::string>{"x", "./wdoc"});
    if (engine->WaitReady()) break;
    ASSERT_TRUE(engine->ExitStatus() == 0) << engine->Log();
    std::this_thread::sleep_for(100ms);
  }
  const pid_t pid = engine->Pid();
  const size_t idleDescriptors = Descriptors(pid);
  ASSERT_EQ(Fetch(kEnginePort, "GET", "/status").status, 200);
  const size_t idleRss = StatusBytes(pid, "VmRSS");

  // Everything to send is ready before the load starts, so the held requests
  // are still held while the figures are taken.
  const std::string big = PatternBytes(kBigUpload, 7);
  const std::string bigRequest = RequestText("POST", "/upload", {{"Content-Type", MultipartType()}},
                                             MultipartBody({{"ufiles", "big.bin", big}}));
  // Most of each stalled body is preamble, which passes through the engine's
  // buffers like file data but spares the disk 1.5 GB of writes. Every other
  // one comes in a chunk that never ends.
  const std::string stalledBody = PatternBytes(kStalledBytes - kStalledFileBytes) + "\r\n" +
                                  FilePartHead("stalled.bin") + PatternBytes(kStalledFileBytes);
  const std::string stalledRequests[] = {UnfinishedUploadHead() + stalledBody,
                                         UnfinishedUploadHead(true) + stalledBody};
  std::string manyParts = UnfinishedUploadHead();
  for (size_t i = 0; i < kPartsPerRequest; ++i) manyParts += FilePartHead(std::to_string(i)) + "part\r\n";

  // The load.
  const auto loadStart = Clock::now();
  std::vector<Connection> held;
  for (size_t i = 0; i < kStalledUploads; ++i) {
    held.emplace_back(kEnginePort);
    ASSERT_TRUE(held.back().Send(stalledRequests[i % 2])) << i;
  }
  for (size_t i = 0; i < kPartRequests; ++i) {
    held.emplace_back(kEnginePort, "127.0.0." + std::to_string(3 + i));
    ASSERT_TRUE(held.back().Send(manyParts));
  }
  // Every held request has its socket and its part files open in the engine.
  const size_t loadedDescriptors = idleDescriptors + 2 * kStalledUploads + kPartRequests * (1 + kPartsPerRequest);
  EXPECT_TRUE(WaitFor([&] { return Descriptors(pid) >= loadedDescriptors; }, kNoDeadline))
      << Descriptors(pid) << " of " << loadedDescriptors;
  const auto loadTime = Clock::now() - loadStart;
  const size_t heldDescriptors = Descriptors(pid);
  const size_t heldRss = StatusBytes(pid, "VmRSS");

  // Another client meanwhile; the figures are taken at once, while the load is still held.
  const auto uploadStart = Clock::now();
  Connection uploader(kEnginePort, "127.0.0.2");
  ASSERT_TRUE(uploader.Send(bigRequest));
  Reply upload = uploader.Read();
  const auto uploadTime = Clock::now() - uploadStart;
  uploader.Close();  // an idle connection would stay open, rightly
  Reply status = FetchFrom("127.0.0.2", kEnginePort, "GET", "/status");
  const size_t afterUploadDescriptors = Descriptors(pid);
  const size_t afterUploadRss = StatusBytes(pid, "VmRSS");
  const size_t peakRss = StatusBytes(pid, "VmHWM");
  EXPECT_GE(afterUploadDescriptors, loadedDescriptors) << "the load timed out before it was measured";
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(status.body, "VelmoraHQ_Status_OK");
  const bool identical = ReadFile(uploads + "big.bin") == big;
  EXPECT_TRUE(identical);

  // Then the time-out ends every held request and frees what it held.
  EXPECT_TRUE(WaitFor([&] { return Descriptors(pid) == idleDescriptors; }, kNoDeadline))
      << Descriptors(pid) << " descriptors, " << idleDescriptors << " when idle";
  const auto freedAfter = Clock::now() - loadStart;
  const size_t freedDescriptors = Descriptors(pid);
  const size_t freedRss = StatusBytes(pid, "VmRSS");
  EXPECT_EQ(ListDir(uploads), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(Fetch(kEnginePort, "GET", "/status").body, "VelmoraHQ_Status_OK");

  using std::chrono::duration;
  std::printf(
      "network: %s\n"
      "idle: %zu descriptors, RSS %.1f MiB\n"
      "held (%zu uploads stalled after %.1f MiB, half of them chunked, %zu requests of %zu file parts), set up in %.2f s:\n"
      "  %zu descriptors, RSS %.1f MiB; after a %.0f MB upload beside them: RSS %.1f MiB; peak RSS %.1f MiB (limit %.0f MiB)\n"
      "%.0f MB upload: %.2f s, byte-identical: %s\n"
      "stall time-out %.0f s: descriptors back to %zu after %.1f s from the start of the load, RSS %.1f MiB\n",
      ownNamespace ? "own namespace" : "shared loopback", idleDescriptors, MiB(idleRss), kStalledUploads,
      MiB(kStalledBytes), kPartRequests, kPartsPerRequest, duration<double>(loadTime).count(), heldDescriptors,
      MiB(heldRss), kBigUpload / 1e6, MiB(afterUploadRss), MiB(peakRss), MiB(kMaxRss), kBigUpload / 1e6,
      duration<double>(uploadTime).count(), identical ? "yes" : "no",
      duration<double>(kStallTimeout).count(), freedDescriptors, duration<double>(freedAfter).count(), MiB(freedRss));
  EXPECT_LT(heldRss, kMaxRss);
  EXPECT_LT(afterUploadRss, kMaxRss);
  EXPECT_LT(peakRss, kMaxRss);
}
