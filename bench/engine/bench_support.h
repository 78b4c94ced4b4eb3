// Shared pieces of the engine benchmark: the run's time bound, the scratch
// folder on the real disk, the payload file and its byte-exact comparison.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// Every failure of set-up or measurement; main prints it and exits 2.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws BenchError with the text and strerror(errno).
[[noreturn]] void throwErrno(const std::string& what);

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kIoChunk = 4 * kMiB;

// The whole run is bounded: every step asks how long it may still take.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds budget);
    std::chrono::seconds remaining() const;  // at least one second while not passed
    void check(const std::string& step) const;  // throws when passed

private:
    std::chrono::steady_clock::time_point end_;
};

// Seconds since construction, on the monotonic clock.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const;

private:
    std::chrono::steady_clock::time_point start_;
};

// Scratch folder made under a parent on the real disk and removed with its
// contents at the end (unless kept). The parent must not be a RAM file system:
// the disk figures would be meaningless there.
class ScratchArea {
public:
    ScratchArea(const fs::path& parent, std::uint64_t bytesNeeded, bool keep);
    ~ScratchArea();
    ScratchArea(const ScratchArea&) = delete;
    ScratchArea& operator=(const ScratchArea&) = delete;

    const fs::path& root() const { return root_; }
    const std::string& fileSystemType() const { return fsType_; }
    void syncFileSystem() const;  // syncfs(2) on the scratch file system

private:
    fs::path root_;
    std::string fsType_;
    bool keep_;
};

// Writes `size` bytes of seeded pseudo-random data (never all-zero pages, so
// no file system can store it sparsely or compress it away).
void writePayload(const fs::path& path, std::uint64_t size, const Deadline& deadline);

// Reads the whole file once so it sits in the page cache for the network figures.
void warmPageCache(const fs::path& path);

// Compares a byte stream, fed in any chunk sizes, with a reference file.
class PayloadMatcher {
public:
    explicit PayloadMatcher(const fs::path& reference);
    ~PayloadMatcher();
    PayloadMatcher(const PayloadMatcher&) = delete;
    PayloadMatcher& operator=(const PayloadMatcher&) = delete;

    void feed(const char* data, std::size_t size);
    // True when every fed byte matched and exactly the reference's size was fed.
    bool matchesWhole() const;
    std::string describeMismatch() const;

private:
    int fd_ = -1;
    std::uint64_t referenceSize_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t firstMismatch_ = UINT64_MAX;
    std::vector<char> buffer_;
};

// True when the file at `path` has the same bytes as `reference`.
bool fileMatches(const fs::path& path, const fs::path& reference, std::string& why);

}  // namespace bench
