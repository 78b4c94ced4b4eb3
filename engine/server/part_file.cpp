#include "server/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace server {

namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

// The number to try first per name that was found taken, so that the n-th
// copy of "image.jpg" costs a link or two instead of n. Only a hint: the link
// itself decides, and a taken number just moves on to the next.
class NumberHints {
 public:
  unsigned Next(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = next_.find(key);
    return it == next_.end() ? 1 : it->second;
  }
  void Took(const std::string& key, unsigned n) {
    std::lock_guard lock(mutex_);
    // Names that collide are few; a flood of different ones must not grow this.
    if (next_.size() >= kMaxNames && !next_.contains(key)) next_.clear();
    next_[key] = n + 1;
  }
  // The name itself was free: its copies have been moved away.
  void Forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    next_.erase(key);
  }

 private:
  static constexpr size_t kMaxNames = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> next_;
};

NumberHints& Hints() {
  static NumberHints hints;
  return hints;
}

// The longest name the folder's file system takes, in bytes.
size_t NameMax(const std::string& folder) {
  const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
}

}  // namespace

// GCC 12 warns falsely here (-Wrestrict, "accessing 9223372036854775810 or more
// bytes" in memcpy) on "(" + std::to_string(n) once std::string's insert is inlined
// at -O2 and above (GCC bug 105329); the sizes it names cannot occur.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string NumberedName(std::string_view name, unsigned n, size_t maxBytes) {
  if (n == 0) return std::string(name);
  const std::string number = "(" + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot + number.size() > maxBytes) dot = name.size();
  std::string_view stem = name.substr(0, dot), extension = name.substr(dot);
  const size_t room = maxBytes - std::min(maxBytes, extension.size() + number.size());
  if (stem.size() > room) {
    // Back to the start of a UTF-8 character; three steps at most, for bytes that are no UTF-8.
    size_t cut = room;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80; ++back) --cut;
    stem = stem.substr(0, cut);
  }
  return std::string(stem) + number + std::string(extension);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

PartFile PartFile::Create(const std::string& folder, const std::string& fallbackFolder,
                          std::error_code& ec, Kind kind) {
  PartFile file;
  if (kind == Kind::kUnnamed) {
    file.fd_ = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (!file.fd_ && errno != EOPNOTSUPP && errno != EISDIR) {
      ec = LastError();
      return file;
    }
  }
  if (!file.fd_) {
    std::string pattern = fallbackFolder + "multipart-XXXXXX";
    file.fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.fd_) {
      ec = LastError();
      return file;
    }
    ::fchmod(file.fd_.Get(), 0644);
    file.tempPath_ = pattern;
  }
  if (::flock(file.fd_.Get(), LOCK_EX) != 0) ec = LastError();
  return file;
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::move(other.fd_)), tempPath_(std::exchange(other.tempPath_, {})) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    RemoveTemp();
    fd_ = std::move(other.fd_);
    tempPath_ = std::move(other.tempPath_);
    other.tempPath_.clear();
  }
  return *this;
}

PartFile::~PartFile() { RemoveTemp(); }

void PartFile::RemoveTemp() {
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

void WriteAll(int fd, const char* data, size_t size, std::error_code& ec) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = LastError();
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

const DeferredWrite* RunWrites(const std::vector<DeferredWrite>& batch, std::error_code& ec) {
  for (const DeferredWrite& w : batch) {
    WriteAll(w.fd, w.Bytes(), w.size, ec);
    if (ec) return &w;
  }
  return nullptr;
}

void PartFile::Write(const char* data, size_t size, std::error_code& ec) {
  WriteAll(fd_.Get(), data, size, ec);
}

bool PartFile::LinkAs(const std::string& target, std::error_code& ec) {
  // link fails with EEXIST instead of replacing: the name is taken atomically.
  int rc = tempPath_.empty()
               ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_.Get())).c_str(), AT_FDCWD,
                          target.c_str(), AT_SYMLINK_FOLLOW)
               : ::link(tempPath_.c_str(), target.c_str());
  if (rc == 0) {
    RemoveTemp();
    return true;
  }
  if (errno != EEXIST) ec = LastError();
  return false;
}

unsigned PartFile::LinkNumbered(const std::string& folder, std::string_view name, size_t maxBytes,
                                unsigned from, unsigned to, std::error_code& ec) {
  for (unsigned n = from; n <= to; ++n) {
    if (LinkAs(folder + NumberedName(name, n, maxBytes), ec)) return n;
    if (ec) return 0;
  }
  return 0;
}

std::string PartFile::Store(const std::string& folder, std::string_view name, std::error_code& ec) {
  const std::string key = folder + std::string(name);
  if (LinkAs(key, ec)) {
    Hints().Forget(key);
    return std::string(name);
  }
  if (ec) return {};
  // A name that fills the file system's limit still gets its number.
  const size_t maxBytes = NameMax(folder);
  unsigned hint = std::min(Hints().Next(key), kMaxNumberedNames);
  // The copies below the hint were moved away meanwhile: start over at 1.
  if (hint > 1 && ::access((folder + NumberedName(name, hint - 1, maxBytes)).c_str(), F_OK) != 0) hint = 1;
  unsigned n = LinkNumbered(folder, name, maxBytes, hint, kMaxNumberedNames, ec);
  // Numbers below the hint may have been freed since.
  if (!n && !ec && hint > 1) n = LinkNumbered(folder, name, maxBytes, 1, hint - 1, ec);
  if (ec) return {};
  if (n == 0) {
    ec = std::make_error_code(std::errc::file_exists);
    return {};
  }
  Hints().Took(key, n);
  return NumberedName(name, n, maxBytes);
}

}  // namespace server
