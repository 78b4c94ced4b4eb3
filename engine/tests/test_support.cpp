/*
 * Supplies the engine tests with throwaway folders, file helpers, a minimal HTTP/1.1 client and a
 * launcher for the engine binary. ScratchDir and ChangeDir are guards whose destructors undo their
 * constructors without throwing. Connection keeps one loopback socket and a byte buffer_: Fill
 * appends what one recv returns, and Read and ReadRaw consume from the front of buffer_, so bytes
 * past one reply stay for the next call on the same connection. Fetch and FetchFrom build a
 * request with RequestText, send it on a fresh Connection and read one reply. EngineProcess forks
 * and execs the engine, and WaitReady and WaitExit then poll it through /proc and waitpid.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X characters in place,
  // so pattern then holds the created folder's path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// previous_ is captured in the initializer, before the change; if dir cannot be entered,
// current_path throws and the working folder stays as it was.
ChangeDir::ChangeDir(const std::string& dir) : previous_(fs::current_path().string()) {
  fs::current_path(dir);
}

ChangeDir::~ChangeDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing even when the previous folder has since
  // vanished.
  fs::current_path(previous_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  // Truncation leaves the file holding exactly content, and binary mode keeps \r\n bytes
  // unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Streaming rdbuf copies the whole file; a file that cannot be opened yields an empty string.
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow symlinks, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code form, a missing or unreadable folder gives an empty list instead of
  // throwing.
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ASCII case-insensitive equality for HTTP header names; the cast to unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
static bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Reply::Header(const std::string& name) const {
  // When a header repeats, the first occurrence wins; Read has already stripped leading spaces
  // from the value.
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return {};
}

bool Reply::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
}

Connection::Connection(unsigned short port, const std::string& from, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connect, so the window offered follows it.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);  // the port at connect, as usual
  // Binding to `from` sets the source address; if it cannot be parsed or bound, connect is skipped
  // and the socket is closed, so Connected() reports false.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  const bool bound = ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  if (fd_ >= 0) {
    // TCP_NODELAY sends small writes at once, so pieces a test sends are not held back waiting for
    // earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

Connection::~Connection() { Close(); }

// The source is left with fd_ -1, so its destructor does not close the moved socket.
Connection::Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE. The first error or zero-byte send gives false.
bool Connection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends the bytes of a single recv and returns true; timeout, a poll or recv error, or end of
// stream (recv 0) give false.
bool Connection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    // The remaining time is recomputed on each pass, so a wait interrupted by EINTR does not
    // extend the overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

Reply Connection::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply reply;
  for (;;) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return reply;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::istringstream lines(head_text);
    std::string line;
    std::getline(lines, line);
    // The status is the three characters after "HTTP/1.1 ": for "HTTP/1.1 200 OK", positions 9 to
    // 11 give 200.
    int status = std::atoi(line.substr(9, 3).c_str());
    // Headers collected for a skipped 100 reply are thrown away here.
    reply = Reply{};
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    if (status == 100) continue;  // interim reply; the real one follows
    reply.status = status;
    break;
  }
  // HEAD, 304 and 204 replies carry no body, so the following bytes stay for the next reply.
  if (head || reply.status == 304 || reply.status == 204) return reply;
  std::string length = reply.Header("Content-Length");
  // Without Content-Length the body runs until the peer closes or the deadline passes; a chunked
  // body is returned with its chunk framing.
  if (length.empty()) {
    while (Fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    return reply;
  }
  // For Content-Length 5 with 8 bytes buffered, the body takes 5 and 3 stay for the next Read; if
  // the stream ends early, the body is shorter than announced.
  size_t want = std::stoull(length);
  while (buffer_.size() < want)
    if (!Fill(deadline)) break;
  reply.body = buffer_.substr(0, want);
  buffer_.erase(0, std::min(want, buffer_.size()));
  return reply;
}

// Fewer than count bytes come back when the peer closes or the deadline passes; bytes past count
// stay buffered.
std::string Connection::ReadRaw(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count && Fill(deadline)) {
  }
  std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
  buffer_.erase(0, out.size());
  return out;
}

// Arriving data is read and discarded rather than kept in buffer_; recv returning 0 or an error
// such as a reset counts as closed, while a poll timeout gives false.
bool Connection::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLength = false;
  for (const auto& [n, v] : headers) {
    text += n + ": " + v + "\r\n";
    // A caller-supplied Content-Length or Transfer-Encoding suppresses the automatic length, so
    // tests can send chunked or deliberately mismatched framing.
    if (SameName(n, "Content-Length") || SameName(n, "Transfer-Encoding")) hasLength = true;
  }
  if (!body.empty() && !hasLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

Reply Fetch(unsigned short port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // Uses FetchFrom's default 10-second read timeout.
  return FetchFrom("127.0.0.1", port, method, target, headers, body);
}

Reply FetchFrom(const std::string& from, unsigned short port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                std::chrono::milliseconds timeout) {
  Connection c(port, from);
  // A failed connect or send returns a default Reply with status 0.
  if (!c.Connected() || !c.Send(RequestText(method, target, headers, body))) return {};
  // HEAD is passed on so Read does not wait for the body its Content-Length announces.
  return c.Read(method == "HEAD", timeout);
}

std::string MultipartBody(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // A non-empty fileName makes the part a file upload with a generic binary Content-Type.
    if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The closing delimiter is the boundary with two extra dashes after it.
  return body + "--" + boundary + "--\r\n";
}

std::string MultipartType(const std::string& boundary) { return "multipart/form-data; boundary=" + boundary; }

std::string PatternBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The seed is scrambled into the starting state, so nearby seeds give different streams;
  // unsigned arithmetic wraps modulo 2^32.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // Each byte is the top 8 bits of the state after one linear congruential step; the same size
    // and seed always reproduce the same bytes, so expected content can be regenerated.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// The sizes of the files that process `pid` holds open in `folder`, its
// unnamed part files among them.
std::vector<off_t> OpenFileSizes(pid_t pid, const std::string& folder) {
  namespace fs = std::filesystem;
  // The canonical path plus a slash keeps /a/b from matching files in /a/bc and compares paths as
  // the kernel reports them; fs::canonical throws when folder does not exist.
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::vector<off_t> sizes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Each entry is a link named after a descriptor number; an unreadable link sets ec and is
    // skipped.
    const fs::path target = fs::read_symlink(fd.path(), ec);
    struct stat st{};
    // stat through the fd link reaches the open file itself, so a file with no name in the folder
    // still reports its current size.
    if (!ec && target.string().starts_with(prefix) && ::stat(fd.path().c_str(), &st) == 0) sizes.push_back(st.st_size);
  }
  return sizes;
}

std::string EnginePath() {
  char self[PATH_MAX];
  // readlink adds no terminator, hence the byte kept free and the NUL written by hand.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  // The engine binary is expected beside the running test executable.
  return (fs::path(self).parent_path() / "VelmoraEngine").string();
}

EngineProcess::EngineProcess(const std::string& workDir, const std::vector<std::string>& args,
                             const std::string& netns) {
  logPath_ = workDir + "/engine-stderr.log";
  // Resolved before fork, so the child only uses strings that are already prepared.
  std::string binary = EnginePath();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!netns.empty()) {
      int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      // Exit codes 121 (namespace), 120 (chdir) and 127 (exec) show where the child's setup
      // stopped.
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(121);
    }
    if (::chdir(workDir.c_str()) != 0) ::_exit(120);
    // stderr is redirected into a truncated log file, which Log reads back.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, STDERR_FILENO);
    std::vector<char*> argv{binary.data()};
    // The copies give execv the mutable char buffers it takes; argv[0] is the binary path.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

// A child not yet reaped is killed and waited for, so it neither outlives the test nor stays a
// zombie.
EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// True when `pid` holds a listening TCP socket on `port` (IPv4 or IPv6).
static bool OwnsListeningPort(pid_t pid, unsigned short port) {
  std::set<std::string> inodes;
  std::error_code ec;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(fdDir, ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    // An fd link such as "socket:[4711]" loses its 8-character prefix and closing bracket, leaving
    // the inode "4711".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char hexPort[8];
  // These tables show local ports as four upper-case hex digits: port 8016 becomes ":1F50".
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // Read through the process's own /proc entry, so the tables are those of its network
    // namespace.
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + table));
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is the listening state in these tables; the inode match ties the socket to this
      // process.
      if (state == "0A" && local.ends_with(hexPort) && inodes.count(inode)) return true;
    }
  }
  return false;
}

bool EngineProcess::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked first so an exited process ends the wait at once; a signal death is recorded as 128
    // plus the signal, so SIGKILL gives 137.
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    // Another program may answer on the port; only our own listener counts.
    if (OwnsListeningPort(pid_, kEnginePort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int EngineProcess::WaitExit(std::chrono::milliseconds timeout) {
  // Once WaitReady has reaped the child, waitpid would fail, so the status WaitReady stored is
  // returned.
  if (reaped_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Same encoding as WaitReady: the exit code, or 128 plus the signal number.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Read at call time, so it holds whatever the engine has written so far.
std::string EngineProcess::Log() const { return ReadFile(logPath_); }

}  // namespace testsupport
