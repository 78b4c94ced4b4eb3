#pragma once
// Helpers shared by the engine tests: scratch folders, a raw HTTP client
// over loopback, multipart bodies and the real engine process.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs a test body inside a folder and returns to the previous one.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir);
  ~ChangeDir();

 private:
  std::string previous_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const;
};

// The time limit of a wait for the engine or the server to do what it must:
// longer than any test's own time-out, which ends a wait that never ends. A
// busy machine can stall them for many seconds; a fixed limit would fail there.
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(1);

// One TCP connection to 127.0.0.1, from `from` (another loopback address
// stands for another client on the network) with a receive buffer of
// `receiveBuffer` bytes where not 0.
class Connection {
 public:
  explicit Connection(unsigned short port, const std::string& from = "127.0.0.1", int receiveBuffer = 0);
  ~Connection();
  Connection(Connection&& o) noexcept;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one reply; a HEAD reply has no body. Status 0 when the connection ended first.
  Reply Read(bool head = false, std::chrono::milliseconds timeout = kNoDeadline);
  // Reads raw bytes until `count` arrived, the peer closed or the timeout passed.
  std::string ReadRaw(size_t count, std::chrono::milliseconds timeout);
  // True when the peer closed the connection (EOF or reset) within the timeout.
  bool PeerClosed(std::chrono::milliseconds timeout = kNoDeadline);
  void Close();
  int Fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// A request as raw text; adds Host and, for a body, Content-Length.
std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

Reply Fetch(unsigned short port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            const std::string& body = "");
// The same from another client address.
Reply FetchFrom(const std::string& from, unsigned short port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& body = "", std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct Part {
  std::string name;
  std::string fileName;  // empty: a plain value without filename parameter
  std::string content;
};
inline const std::string kBoundary = "----VelmoraTestBoundary7MA4YWxkTrZu0gW";
std::string MultipartBody(const std::vector<Part>& parts, const std::string& boundary = kBoundary);
std::string MultipartType(const std::string& boundary = kBoundary);

// A byte pattern that shows misplaced or lost bytes: position-dependent.
std::string PatternBytes(size_t size, unsigned seed = 1);

// The real engine binary, started in `workDir` with `args`, its stderr kept.
class EngineProcess {
 public:
  // With `netns`, the engine runs inside that network namespace (by name, as "ip netns" makes them).
  EngineProcess(const std::string& workDir, const std::vector<std::string>& args,
                const std::string& netns = "");
  ~EngineProcess();
  // Waits until the process listens on port 8016; false when it ended first.
  bool WaitReady(std::chrono::milliseconds timeout = kNoDeadline);
  // Waits for the exit status; -1 when it still runs after `timeout`.
  int WaitExit(std::chrono::milliseconds timeout = kNoDeadline);
  std::string Log() const;  // what it wrote to stderr
  int ExitStatus() const { return exitStatus_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  bool reaped_ = false;
  int exitStatus_ = -1;
};

// The sizes of the files that process `pid` holds open in `folder`, its
// unnamed part files among them.
std::vector<off_t> OpenFileSizes(pid_t pid, const std::string& folder);

std::string EnginePath();  // <build>/bin/VelmoraEngine
inline constexpr unsigned short kEnginePort = 8016;

}  // namespace testsupport
