/*
 * Backs the benchmark's shared pieces: a Deadline every slow step checks, a Stopwatch, a
 * ScratchArea that refuses RAM file systems and too little free space before making its own
 * folder, a payload writer that fills a file with seeded pseudo-random bytes, and PayloadMatcher
 * with fileMatches, which compare a received stream or file byte for byte with that payload.
 * System errors become BenchError through throwErrno, which reads errno when called, so callers
 * that must close a descriptor first save and restore errno around the close.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace bench {

void throwErrno(const std::string& what)
{
    throw BenchError(what + ": " + std::strerror(errno));
}

Deadline::Deadline(std::chrono::seconds budget)
    : end_(std::chrono::steady_clock::now() + budget)
{
}

std::chrono::seconds Deadline::remaining() const
{
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
    // Clamped to one second, so a passed deadline still yields a positive time-out rather than
    // zero or a negative count.
    return std::max(left, std::chrono::seconds(1));
}

void Deadline::check(const std::string& step) const
{
    if (std::chrono::steady_clock::now() >= end_)
        throw BenchError("time limit reached before " + step + " (raise it with --timeout)");
}

double Stopwatch::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

std::string fileSystemName(const struct statfs& st)
{
    switch (static_cast<unsigned long>(st.f_type)) {
    // ext2, ext3 and ext4 share this one magic value, hence the combined name.
    case EXT4_SUPER_MAGIC: return "ext2/3/4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case TMPFS_MAGIC: return "tmpfs";
    case RAMFS_MAGIC: return "ramfs";
    // Any other type is shown by its raw number in hex.
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
        return hex;
    }
    }
}

}  // namespace

ScratchArea::ScratchArea(const fs::path& parent, std::uint64_t bytesNeeded, bool keep)
    : keep_(keep)
{
    struct statfs st {};
    if (statfs(parent.c_str(), &st) != 0)
        throwErrno("scratch parent " + parent.string());
    fsType_ = fileSystemName(st);
    const auto type = static_cast<unsigned long>(st.f_type);
    // tmpfs and ramfs keep files in memory, so writes there would measure RAM, not the disk.
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
        throw BenchError("scratch parent " + parent.string() + " is on " + fsType_ +
                         ", not a real disk; pick another with --dir");

    struct statvfs vs {};
    if (statvfs(parent.c_str(), &vs) != 0)
        throwErrno("scratch parent " + parent.string());
    // f_bavail counts the blocks free to unprivileged users, f_frsize their size: e.g. 1,000,000
    // blocks of 4096 bytes is about 3906 MiB.
    const std::uint64_t available = std::uint64_t(vs.f_bavail) * vs.f_frsize;
    if (available < bytesNeeded)
        throw BenchError("scratch parent " + parent.string() + " has " + std::to_string(available / kMiB) +
                         " MiB free, the run needs " + std::to_string(bytesNeeded / kMiB) + " MiB");

    std::string pattern = (parent / "engine-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then becomes
    // the root.
    if (!mkdtemp(pattern.data()))
        throwErrno("make scratch folder under " + parent.string());
    root_ = pattern;
}

ScratchArea::~ScratchArea()
{
    if (keep_) {
        std::cerr << "scratch folder kept: " << root_ << '\n';
        return;
    }
    // The error_code form keeps remove_all from throwing out of a destructor; a failure is only
    // printed.
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (ec)
        std::cerr << "could not remove scratch folder " << root_ << ": " << ec.message() << '\n';
}

void ScratchArea::syncFileSystem() const
{
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("open " + root_.string());
    // syncfs flushes the whole file system holding the folder, not only the folder's files.
    const int rc = syncfs(fd);
    // close may change errno, so the syncfs error is saved for throwErrno.
    const int saved = errno;
    close(fd);
    errno = saved;
    if (rc != 0)
        throwErrno("syncfs " + root_.string());
}

namespace {

// splitmix64: fast, and every 8-byte word differs.
std::uint64_t nextRandom(std::uint64_t& state)
{
    // Each call advances the state by a fixed step and mixes it, so one seed gives the same
    // sequence every time.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& what)
{
    // write may take only part of the buffer; the loop goes on from where it stopped and retries
    // after a signal interrupts it (EINTR).
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("write " + what);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void writePayload(const fs::path& path, std::uint64_t size, const Deadline& deadline)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throwErrno("create " + path.string());
    std::vector<std::uint64_t> words(kIoChunk / sizeof(std::uint64_t));
    // A fixed seed: every run writes the same bytes for the same size.
    std::uint64_t state = 0x56656c6d6f7261ull;
    try {
        for (std::uint64_t done = 0; done < size;) {
            // Checked once per 4 MiB chunk, so a slow disk meets the time limit within a chunk.
            deadline.check("the payload was written");
            for (auto& w : words)
                w = nextRandom(state);
            // The last chunk is cut to what is left: 10 MiB is written as 4, 4 and 2 MiB.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, size - done));
            writeAll(fd, reinterpret_cast<const char*>(words.data()), n, path.string());
            done += n;
        }
    } catch (...) {
        close(fd);
        throw;
    }
    // close is checked too, since a delayed write error can be reported there.
    if (close(fd) != 0)
        throwErrno("close " + path.string());
}

void warmPageCache(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("open " + path.string());
    std::vector<char> buffer(kIoChunk);
    ssize_t n;
    // The bytes read are discarded; only reading them matters. The loop ends at end of file (0) or
    // on an error (-1).
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    if (n < 0)
        throwErrno("read " + path.string());
}

PayloadMatcher::PayloadMatcher(const fs::path& reference)
    : buffer_(kIoChunk)
{
    // The reference stays open so pread can compare at any offset while chunks arrive.
    fd_ = open(reference.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throwErrno("open " + reference.string());
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        throwErrno("stat " + reference.string());
    referenceSize_ = static_cast<std::uint64_t>(st.st_size);
}

PayloadMatcher::~PayloadMatcher()
{
    if (fd_ >= 0)
        close(fd_);
}

void PayloadMatcher::feed(const char* data, std::size_t size)
{
    // Once a mismatch is recorded, all later feeds are ignored.
    while (size > 0 && firstMismatch_ == UINT64_MAX) {
        // Example: a 10-byte reference fed 12 bytes matches the first 10, then records the
        // mismatch at offset 10.
        if (offset_ >= referenceSize_) {
            firstMismatch_ = offset_;  // longer than the reference
            break;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({size, buffer_.size(), referenceSize_ - offset_}));
        const ssize_t got = pread(fd_, buffer_.data(), want, static_cast<off_t>(offset_));
        // A reference read that fails or returns nothing counts as a mismatch at the current
        // offset.
        if (got <= 0) {
            firstMismatch_ = offset_;
            break;
        }
        const auto n = static_cast<std::size_t>(got);
        if (std::memcmp(buffer_.data(), data, n) != 0) {
            // memcmp saw a difference within the n bytes, so this scan stops at it.
            std::size_t i = 0;
            while (buffer_[i] == data[i])
                ++i;
            firstMismatch_ = offset_ + i;
            break;
        }
        offset_ += n;
        data += n;
        size -= n;
    }
}

bool PayloadMatcher::matchesWhole() const
{
    // A stream cut short has no mismatch recorded, yet fails here since offset stays below the
    // reference size.
    return firstMismatch_ == UINT64_MAX && offset_ == referenceSize_;
}

std::string PayloadMatcher::describeMismatch() const
{
    if (firstMismatch_ != UINT64_MAX)
        return "bytes differ from offset " + std::to_string(firstMismatch_);
    if (offset_ != referenceSize_)
        return std::to_string(offset_) + " bytes instead of " + std::to_string(referenceSize_);
    return "identical";
}

bool fileMatches(const fs::path& path, const fs::path& reference, std::string& why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    PayloadMatcher matcher(reference);
    std::vector<char> buffer(kIoChunk);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        matcher.feed(buffer.data(), static_cast<std::size_t>(n));
    // close may change errno, so the read's error is kept for the message.
    const int saved = errno;
    close(fd);
    if (n < 0) {
        why = "read " + path.string() + ": " + std::strerror(saved);
        return false;
    }
    // why is set on success as well, then to "identical".
    why = matcher.describeMismatch();
    return matcher.matchesWhole();
}

}  // namespace bench
