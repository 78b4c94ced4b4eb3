#pragma once
// The file that one uploaded part streams into. It has no name while it is
// written, so no reader of the folder ever sees a partial upload; once the
// whole request has arrived it gets its final name atomically, never
// replacing a file that is there. It is locked (flock LOCK_EX) from its
// creation until it is closed: the desktop program's in-use test.
#include <climits>
#include <string>
#include <string_view>
#include <system_error>

#include "server/http_message.h"
#include "server/unique_fd.h"

namespace server {

// Writes all of data[0, size) to `fd`, through short writes and interruptions.
void WriteAll(int fd, const char* data, size_t size, std::error_code& ec);

// Runs a batch of writes in order; returns the one that failed (ec set), or null.
const DeferredWrite* RunWrites(const std::vector<DeferredWrite>& batch, std::error_code& ec);

// "image.jpg", 2 -> "image(2).jpg"; "README", 1 -> "README(1)";
// ".profile", 1 -> "(1).profile"; n == 0 gives the name itself. The stem is
// shortened (on a UTF-8 character boundary) so that the numbered name takes at
// most `maxBytes`; an extension that leaves no room for the number counts as
// part of the stem.
std::string NumberedName(std::string_view name, unsigned n, size_t maxBytes = NAME_MAX);

class PartFile {
 public:
  enum class Kind {
    kUnnamed,  // O_TMPFILE in the target folder; the named kind where unsupported
    kNamed,    // "multipart-XXXXXX" in the fallback folder, linked, then removed
  };
  static constexpr unsigned kMaxNumberedNames = 10000;

  // Creates the file for parts that will be stored in `folder` (ending in "/").
  // `fallbackFolder` holds named temporary files; it must be on the same file
  // system and outside the web root.
  static PartFile Create(const std::string& folder, const std::string& fallbackFolder,
                         std::error_code& ec, Kind kind = Kind::kUnnamed);

  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  ~PartFile();

  void Write(const char* data, size_t size, std::error_code& ec);

  // Names the file `folder` + name, or a free NumberedName when that is taken:
  // numbers go up from the last one given for that name in this process
  // while that one is still there (from 1 again once it is gone; gaps below
  // are used when the numbers above run out), so many parts of one name cost
  // a few links each, not one per copy before them. Returns the name given;
  // on failure sets ec (the file stays unnamed).
  std::string Store(const std::string& folder, std::string_view name, std::error_code& ec);

  int Fd() const { return fd_.Get(); }
  bool IsNamedTemp() const { return !tempPath_.empty(); }

 private:
  void RemoveTemp();
  // Gives the file the name `target`; false when it is taken or on failure (ec).
  bool LinkAs(const std::string& target, std::error_code& ec);
  // Tries NumberedName(name, n, maxBytes) for n from `from` to `to`; the number taken, or 0.
  unsigned LinkNumbered(const std::string& folder, std::string_view name, size_t maxBytes, unsigned from,
                        unsigned to, std::error_code& ec);

  UniqueFd fd_;
  std::string tempPath_;  // the named kind until stored
};

}  // namespace server
