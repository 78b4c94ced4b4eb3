/*
 * A minimal HTTP/1.1 server on a loopback port that answers with as little work as possible. The
 * constructor binds a kernel-chosen port and starts a thread running acceptLoop, which serves one
 * connection at a time. serve reads requests through readHeader and answers a POST by discarding
 * its body, a GET with generated bytes or the sendfile source, and any other method with 405.
 * Bytes read past a header carry over in `leftover` into the body or the next request. Problems go
 * to noteFailure, which keeps the first, and failure() reads it under the mutex.
 */
#include "null_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace bench {

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kDiscardChunk = 1024 * 1024;
constexpr int kAcceptPollMs = 100;
constexpr int kSocketTimeoutSeconds = 60;
constexpr char kUploadReply[] = "PC: File(s) Uploaded";

// Guards failure_, written by the server thread and read by callers.
std::mutex failureMutex;

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of SIGPIPE; partial sends
        // advance and loop.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text)
{
    return sendAll(fd, text.data(), text.size());
}

// Header value of `name` (case-insensitive) in a header block, "" when absent.
std::string headerValue(const std::string& header, const char* name)
{
    // Matching starts after the first CRLF, skipping the request line. A line matches when the
    // name, in any case, is followed directly by ':'. The value is trimmed of spaces and tabs, so
    // "Content-Length:  42 \r\n" gives "42". Each line must end in CRLF.
    const std::size_t nameLength = std::strlen(name);
    std::size_t pos = header.find("\r\n");
    while (pos != std::string::npos && pos + 2 < header.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = header.find("\r\n", start);
        if (end == std::string::npos)
            break;
        if (end - start > nameLength && header[start + nameLength] == ':' &&
            strncasecmp(header.c_str() + start, name, nameLength) == 0) {
            std::string value = header.substr(start + nameLength + 1, end - start - nameLength - 1);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        pos = end;
    }
    return {};
}

}  // namespace

NullServer::NullServer(std::uint64_t downloadSize, const fs::path& sendfileSource)
    : downloadSize_(downloadSize)
    , downloadBlock_(kIoChunk)
    , sendfileSource_(sendfileSource)
{
    // Filled once; every GET without the sendfile path sends slices of this block.
    for (std::size_t i = 0; i < downloadBlock_.size(); ++i)
        downloadBlock_[i] = static_cast<char>(i * 131 + (i >> 12));

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throwErrno("null server socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Port 0 followed by getsockname yields the port the kernel chose; errno is saved across close
    // so throwErrno reports the failing call.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        const int saved = errno;
        close(listenFd_);
        errno = saved;
        throwErrno("null server listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once listenFd_ and port_ are set.
    thread_ = std::thread([this] { acceptLoop(); });
}

NullServer::~NullServer()
{
    // An idle acceptLoop sees the flag within kAcceptPollMs. A connection in service must end
    // first, and its blocking calls are bounded by the socket timeouts.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    close(listenFd_);
}

std::string NullServer::failure() const
{
    std::lock_guard lock(failureMutex);
    return failure_;
}

void NullServer::noteFailure(const std::string& what)
{
    std::lock_guard lock(failureMutex);
    if (failure_.empty())
        failure_ = what;
}

void NullServer::acceptLoop()
{
    while (!stopping_) {
        pollfd p {listenFd_, POLLIN, 0};
        if (poll(&p, 1, kAcceptPollMs) <= 0)
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Transfers come one after another, so one connection at a time is enough.
        serve(fd);
        close(fd);
    }
}

void NullServer::serve(int fd)
{
    const timeval timeout {kSocketTimeoutSeconds, 0};
    // A stalled client makes recv or send fail after kSocketTimeoutSeconds instead of blocking the
    // thread.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    std::string leftover;
    Request request;
    while (!stopping_ && readHeader(fd, request, leftover)) {
        switch (request.method) {
        case Method::Post: {
            if (request.chunked) {
                noteFailure("null server: chunked upload bodies are not supported");
                sendText(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            // The interim reply is sent only when the client asked for it.
            if (request.expectContinue && !sendText(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return;
            // Bytes read with the header belong to the body first. With 300 in hand and a length
            // of 1000, 700 remain to discard. With 300 in hand and a length of 200, the last 100
            // stay as the start of the next request.
            const std::uint64_t inHand = std::min<std::uint64_t>(leftover.size(), request.contentLength);
            leftover.erase(0, inHand);
            if (!discardBody(fd, request.contentLength - inHand))
                return noteFailure("null server: upload body cut short");
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                      std::to_string(sizeof kUploadReply - 1) + "\r\n\r\n" + kUploadReply;
            if (!sendText(fd, reply))
                return;
            break;
        }
        case Method::Get:
            if (!(request.wantsFile ? sendFile(fd) : sendDownload(fd)))
                return;
            break;
        case Method::Other:
            if (!sendText(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"))
                return;
            break;
        }
    }
}

bool NullServer::readHeader(int fd, Request& request, std::string& leftover)
{
    // Starts from what the previous call read past its header.
    std::string header = std::move(leftover);
    leftover.clear();
    std::size_t end;
    char buffer[16 * 1024];
    while ((end = header.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each receive, so the header may grow one buffer past kHeaderLimit before
        // it is refused.
        if (header.size() > kHeaderLimit) {
            noteFailure("null server: request header too large");
            return false;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;  // the client closed between requests: the normal end
        header.append(buffer, static_cast<std::size_t>(n));
    }
    leftover = header.substr(end + 4);
    // Keeps the CRLF of the last header line, which headerValue needs to find that line's end:
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" keeps everything up to "Host: a\r\n".
    header.resize(end + 2);

    request = Request {};
    if (header.compare(0, 4, "GET ") == 0) {
        request.method = Method::Get;
        // A prefix match on the path right after "GET ".
        request.wantsFile = header.compare(4, std::strlen(kSendfilePath), kSendfilePath) == 0;
    }
    else if (header.compare(0, 5, "POST ") == 0)
        request.method = Method::Post;
    const std::string length = headerValue(header, "Content-Length");
    // Without Content-Length the body is taken as empty.
    request.contentLength = length.empty() ? 0 : std::stoull(length);
    request.expectContinue = strcasecmp(headerValue(header, "Expect").c_str(), "100-continue") == 0;
    request.chunked = strcasestr(headerValue(header, "Transfer-Encoding").c_str(), "chunked") != nullptr;
    return true;
}

bool NullServer::discardBody(int fd, std::uint64_t remaining)
{
    std::vector<char> sink(kDiscardChunk);
    while (remaining > 0) {
        // MSG_TRUNC on TCP drops the bytes in the kernel without copying them out.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sink.size()));
        const ssize_t n = recv(fd, sink.data(), want, MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the client closed before the body ended; a timeout gives a negative n. Both
        // return false.
        if (n <= 0)
            return false;
        remaining -= static_cast<std::uint64_t>(n);
    }
    return true;
}

bool NullServer::sendDownload(int fd)
{
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(downloadSize_) + "\r\n\r\n";
    if (!sendText(fd, header))
        return false;
    // Sends whole blocks, then one shorter piece for the rest; a size of zero sends only the
    // header.
    for (std::uint64_t sent = 0; sent < downloadSize_;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(downloadBlock_.size(), downloadSize_ - sent));
        if (!sendAll(fd, downloadBlock_.data(), n))
            return false;
        sent += n;
    }
    return true;
}

bool NullServer::sendFile(int fd)
{
    // Opened on each request, so its size at that moment becomes the Content-Length.
    const int file = open(sendfileSource_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || fstat(file, &st) != 0) {
        noteFailure("null server: cannot open " + sendfileSource_.string());
        if (file >= 0)
            close(file);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(size) + "\r\n\r\n";
    bool ok = sendText(fd, header);
    off_t offset = 0;
    while (ok && static_cast<std::uint64_t>(offset) < size) {
        // sendfile advances offset itself. A return of zero before the end, as when the file
        // shrank, ends the loop as a failure.
        const ssize_t n = sendfile(fd, file, &offset, static_cast<std::size_t>(size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
    }
    close(file);
    return ok;
}

}  // namespace bench
