#include "server/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace server {

namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

}  // namespace

std::string NumberedName(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) dot = name.size();
  return std::string(name.substr(0, dot)) + "(" + std::to_string(n) + ")" +
         std::string(name.substr(dot));
}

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

std::string PartFile::Store(const std::string& folder, std::string_view name, std::error_code& ec) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
  for (unsigned n = 0; n <= kMaxNumberedNames; ++n) {
    std::string candidate = NumberedName(name, n);
    std::string target = folder + candidate;
    // link fails with EEXIST instead of replacing: the name is taken atomically.
    int rc = tempPath_.empty()
                 ? ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW)
                 : ::link(tempPath_.c_str(), target.c_str());
    if (rc == 0) {
      RemoveTemp();
      return candidate;
    }
    if (errno != EEXIST) {
      ec = LastError();
      return {};
    }
  }
  ec = std::make_error_code(std::errc::file_exists);
  return {};
}

}  // namespace server
