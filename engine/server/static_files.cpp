#include "server/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include "server/content_type.h"
#include "server/http_conditions.h"
#include "server/url_path.h"

namespace server {

namespace {

constexpr std::string_view kIndexPage = "index.html";

void NotFound(ResponseWriter& w) { ReplyError(w, "404 page not found", 404); }

// An open failure as the reply a browser should see.
void ReplyOpenError(ResponseWriter& w, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP)
    return NotFound(w);
  if (error == EACCES || error == EPERM) return ReplyError(w, "403 Forbidden", 403);
  ReplyError(w, "500 Internal Server Error", 500);
}

// Redirect relative to the request's own address, keeping its query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  location = PercentEncodePath(location);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  Redirect(w, r, location, 301);
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 30; ++i) {
    unsigned byte = random() & 0xff;
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 15];
  }
  return boundary;
}

std::string ContentTypeOf(int fd, const std::string& name) {
  std::string type = TypeByExtension(name);
  if (!type.empty()) return type;
  char head[kSniffLength];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  return SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

void ListFolder(ResponseWriter& w, const Request& r, int fd, const struct stat& st) {
  if (EvaluatePreconditions(r.method, r.headers, st.st_mtime, "") == Precondition::kNotModified) {
    w.WriteHeader(304);
    return;
  }
  int dirFd = ::dup(fd);
  DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
  if (!dir) {
    if (dirFd >= 0) ::close(dirFd);
    return ReplyError(w, "Error reading directory", 500);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry{};
    if (::fstatat(fd, e->d_name, &entry, 0) == 0 && S_ISDIR(entry.st_mode)) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  if (st.st_mtime) w.Header().Set("Last-Modified", FormatHttpDate(st.st_mtime));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<pre>\n";
  for (const auto& name : names)
    page += "<a href=\"" + HtmlEscape(PercentEncodePath(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  page += "</pre>\n";
  w.Write(page);
}

void ServeContent(ResponseWriter& w, const Request& r, UniqueFd fd, const struct stat& st,
                  const std::string& name) {
  const std::time_t modified = st.st_mtime;
  if (modified) w.Header().Set("Last-Modified", FormatHttpDate(modified));
  switch (EvaluatePreconditions(r.method, r.headers, modified, "")) {
    case Precondition::kFailed: w.WriteHeader(412); return;
    case Precondition::kNotModified: w.WriteHeader(304); return;
    case Precondition::kProceed: break;
  }
  const std::string type = ContentTypeOf(fd.Get(), name);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  w.Header().Set("Accept-Ranges", "bytes");

  // Range applies to GET only (RFC 9110 section 14.2); HEAD mirrors GET.
  RangeSet ranges;
  bool rangeMethod = r.method == "GET" || r.method == "HEAD";
  if (rangeMethod && IfRangeAllows(r.headers.Get("If-Range"), modified, ""))
    ranges = ParseRange(r.headers.Get("Range"), size);

  FileReply reply;
  reply.file = std::move(fd);
  switch (ranges.outcome) {
    case RangeOutcome::kUnsatisfiable:
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      return ReplyError(w, "invalid range: failed to overlap", 416);
    case RangeOutcome::kWhole:
      w.Header().Set("Content-Type", type);
      reply.ranges.push_back({0, size});
      w.WriteHeader(200);
      break;
    case RangeOutcome::kPartial:
      reply.ranges = std::move(ranges.ranges);
      if (reply.ranges.size() == 1) {
        w.Header().Set("Content-Type", type);
        w.Header().Set("Content-Range", ContentRange(reply.ranges.front(), size));
      } else {
        reply.boundary = RandomBoundary();
        reply.partType = type;
        reply.fileSize = size;
        w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + reply.boundary);
      }
      w.WriteHeader(206);
      break;
  }
  w.SendFile(std::move(reply));
}

// `path` with its last segment removed; "/" stays "/".
std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash);
}

// The path with every symbolic link, "." and ".." resolved; empty when it cannot be had.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// `path` is `folder` or lies below it, names compared without case.
bool WithinIgnoringCase(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || !EqualsIgnoreCase(path.substr(0, folder.size()), folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

// Each folder on the file's real path against the hidden one, by device and
// inode (bind mounts, a root given another way), and the real paths by name
// without case: a file system that ignores case may give each spelling an
// inode of its own (exFAT through FUSE does).
bool FileServer::IsHidden(const std::string& fsPath) const {
  struct stat hidden{};
  if (hidden_.empty() || ::stat(hidden_.c_str(), &hidden) != 0) return false;
  const std::string real = RealPath(fsPath);
  if (real.empty()) return true;  // gone since it was opened, or not to be told: not served
  const std::string hiddenReal = RealPath(hidden_);
  if (!hiddenReal.empty() && WithinIgnoringCase(real, hiddenReal)) return true;
  for (std::string_view at = real;; at = ParentOf(at)) {
    struct stat st{};
    if (::stat(std::string(at).c_str(), &st) == 0 && st.st_dev == hidden.st_dev && st.st_ino == hidden.st_ino)
      return true;
    if (at == "/") return false;
  }
}

// GCC 12 warns falsely here (-Wrestrict, "accessing 9223372036854775810 or more
// bytes" in memcpy) on "/" + std::string(kIndexPage) once std::string's insert is
// inlined at -O2 and above (GCC bug 105329); the sizes it names cannot occur.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
void FileServer::operator()(ResponseWriter& w, Request& r) const {
  std::string urlPath = r.path.starts_with('/') ? r.path : "/" + r.path;
  if (urlPath.ends_with("/" + std::string(kIndexPage))) return LocalRedirect(w, r, "./");

  std::string name = CleanPath(urlPath);
  if (name.size() > 1 && name.ends_with('/')) name.pop_back();
  if (name.find('\0') != std::string::npos) return NotFound(w);

  const std::string fsPath = root_ + name;
  UniqueFd fd(::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return ReplyOpenError(w, errno);
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return ReplyOpenError(w, errno);
  // Uploads wait there until the desktop program moves them: not for the
  // network. Its index.html too, which may be an upload that took the name.
  if (IsHidden(fsPath)) return NotFound(w);

  if (S_ISDIR(st.st_mode)) {
    if (!urlPath.ends_with('/')) return LocalRedirect(w, r, BaseName(urlPath) + "/");
    UniqueFd index(::openat(fd.Get(), kIndexPage.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat indexSt{};
    if (index && ::fstat(index.Get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode))
      return ServeContent(w, r, std::move(index), indexSt, std::string(kIndexPage));
    return ListFolder(w, r, fd.Get(), st);
  }
  if (!S_ISREG(st.st_mode)) return NotFound(w);
  if (urlPath.ends_with('/')) return LocalRedirect(w, r, "../" + BaseName(urlPath));
  ServeContent(w, r, std::move(fd), st, name);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace server
