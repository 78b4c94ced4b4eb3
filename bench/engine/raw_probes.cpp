/*
 * Measures two ceilings without HTTP. timeSendfileLoopback listens on a free loopback port; a
 * sender thread accepts one connection and pushes the file with sendfile, while the calling thread
 * connects, reads until end of stream and times it. Errors from both sides are kept as strings and
 * thrown together after the join. timeDiskWrite writes a generated block repeatedly into a new
 * file, fsyncs it, and times open through fsync.
 */
#include "raw_probes.h"

#include "cpu_placement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

// The sender waits this long for the client to connect. If it gives up, the receiver ends with
// fewer bytes and the probe throws.
constexpr int kAcceptWaitMs = 5000;
// Caps each sendfile call; the loop repeats until the whole file has gone.
constexpr std::size_t kSendfileChunk = 64 * kMiB;

// Closes on every path out, including early returns. The peer's close at the end of the sender is
// what makes the receiver's recv return 0.
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void boundSocket(int fd, const Deadline& deadline)
{
    // Only whole seconds of the remaining time are kept. They bound each blocking send and recv on
    // the socket.
    const timeval timeout {static_cast<time_t>(deadline.remaining().count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

double timeSendfileLoopback(const fs::path& file, std::size_t receiveBuffer, const Deadline& deadline)
{
    Fd source(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        throwErrno("open " + file.string());
    struct stat st {};
    if (fstat(source.fd, &st) != 0)
        throwErrno("stat " + file.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The zeroed addr asks for port 0, so the kernel picks a free port, and getsockname writes it
    // back into addr for the client's connect.
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // If socket failed, fd is -1 and the first test throws. Otherwise the chain stops at the first
    // failing call, whose errno is reported.
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throwErrno("sendfile probe listen on 127.0.0.1");

    std::string senderError;
    // senderError is written only by this thread and read only after the join.
    std::thread sender([&] {
        runOnServerCores();
        pollfd p {listener.fd, POLLIN, 0};
        if (poll(&p, 1, kAcceptWaitMs) != 1) {
            senderError = "no connection to accept";
            return;
        }
        Fd peer(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.fd < 0) {
            senderError = std::string("accept: ") + std::strerror(errno);
            return;
        }
        boundSocket(peer.fd, deadline);
        off_t offset = 0;
        // sendfile advances offset itself, so the loop never adds n.
        while (static_cast<std::uint64_t>(offset) < size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kSendfileChunk, size - offset));
            const ssize_t n = sendfile(peer.fd, source.fd, &offset, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A return of 0 before size is reached means the file ended early.
                senderError = std::string("sendfile: ") + (n < 0 ? std::strerror(errno) : "file ended early");
                return;
            }
        }
    });

    std::vector<char> buffer(receiveBuffer);
    std::uint64_t received = 0;
    std::string receiverError;
    // Connect time and the sender's accept fall inside the timing.
    const Stopwatch clock;
    {
        Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        boundSocket(client.fd, deadline);
        if (connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            receiverError = std::string("connect: ") + std::strerror(errno);
        } else {
            for (;;) {
                const ssize_t n = recv(client.fd, buffer.data(), buffer.size(), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    receiverError = std::string("recv: ") + std::strerror(errno);
                if (n <= 0)
                    break;
                received += static_cast<std::uint64_t>(n);
            }
        }
    }
    // The clock stops when the receiver sees end of stream, before the thread is joined.
    const double seconds = clock.seconds();
    sender.join();
    // A short count alone fails the probe, even when neither side recorded an error.
    if (!senderError.empty() || !receiverError.empty() || received != size)
        throw BenchError("sendfile loopback probe: " + senderError + " " + receiverError + " (" +
                         std::to_string(received) + " of " + std::to_string(size) + " bytes)");
    return seconds;
}

double timeDiskWrite(const fs::path& path, std::uint64_t size, const Deadline& deadline)
{
    std::vector<char> block(kIoChunk);
    // The block is filled before the clock starts, so building it is not timed.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 13);

    // Opening with O_TRUNC counts toward the time.
    const Stopwatch clock;
    Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0)
        throwErrno("create " + path.string());
    for (std::uint64_t done = 0; done < size;) {
        // The deadline is checked between chunks, so a slow disk cannot hold the loop past it.
        deadline.check("the disk probe finished");
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        const ssize_t n = write(out.fd, block.data(), want);
        // A partial write only advances done by n, and the next round writes the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwErrno("write " + path.string());
        done += static_cast<std::uint64_t>(n);
    }
    // The fsync is timed, so the figure is the disk's speed and not the page cache's.
    if (fsync(out.fd) != 0)
        throwErrno("fsync " + path.string());
    const double seconds = clock.seconds();
    unlink(path.c_str());
    return seconds;
}

}  // namespace bench
