#include "connection_set.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bench {

namespace {

// Connections being made or still sending at once: the listener's backlog
// and the engine's accept loop set the pace, not a burst of SYNs.
constexpr std::size_t kWindow = 512;
constexpr int kEventsPerWait = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Every load comes from this one address, the phone from another: the engine
// may tell them apart.
constexpr std::uint32_t kClientAddress = 0x7f000001;  // 127.0.0.1
constexpr char kTrickleByte = 'x';

}  // namespace

// scratch_ is one buffer shared by every connection for reading and discarding replies.
ConnectionSet::ConnectionSet(std::uint16_t port) : port_(port), scratch_(kReadChunk)
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        throwErrno("epoll_create1");
}

ConnectionSet::~ConnectionSet()
{
    closeAll();
    close(epoll_);
}

std::size_t ConnectionSet::addGroup(std::string name, std::size_t count, std::vector<const std::string*> pieces,
                                    GroupOptions options)
{
    Group g;
    g.name = std::move(name);
    g.count = count;
    groups_.push_back(std::move(g));
    pieces_.push_back(std::move(pieces));
    // Trickling is driven by the loop only when some group asks for it.
    anyTrickles_ = anyTrickles_ || options.trickles;
    options_.push_back(options);
    Connection c;
    c.group = static_cast<std::uint32_t>(groups_.size() - 1);
    // Each connection stores only its group's index; pieces and options are looked up by it.
    connections_.insert(connections_.end(), count, c);
    unsettled_ += count;
    return groups_.size() - 1;
}

void ConnectionSet::pump(std::chrono::milliseconds time)
{
    const auto end = Clock::now() + time;
    startQueued();
    // After the span the loop stops; open connections keep their state for the next pump.
    while (Clock::now() < end)
        runFor(end - Clock::now());
}

void ConnectionSet::closeAll()
{
    for (Connection& c : connections_) {
        if (c.fd < 0)
            continue;
        // Linger on with a zero time makes close send a reset and drop the socket at once, leaving
        // no TIME_WAIT entry behind.
        const linger reset {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c.fd);
        c.fd = -1;
        c.state = State::kEnded;
    }
    // Marks every queued connection as done, so settled() holds afterwards.
    nextQueued_ = connections_.size();
    opening_ = 0;
    unsettled_ = 0;
}

bool ConnectionSet::settled() const
{
    return nextQueued_ == connections_.size() && unsettled_ == 0;
}

void ConnectionSet::startQueued()
{
    while (opening_ < kWindow && nextQueued_ < connections_.size())
        connect(nextQueued_++);
}

void ConnectionSet::connect(std::size_t index)
{
    Connection& c = connections_[index];
    Group& g = groups_[c.group];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket that cannot be made ends the connection as failed; it never counted as opening.
    if (c.fd < 0) {
        ++g.failed;
        --unsettled_;
        c.state = State::kEnded;
        return;
    }
    if (const int size = options_[c.group].receiveBuffer; size > 0)
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The port is picked at connect, from the whole range for this address pair.
    const int one = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kClientAddress);
    // A failed bind stops the whole run instead of counting one failure.
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        throwErrno("bind a load connection to 127.0.0.1");
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ++opening_;
    c.state = State::kConnecting;
    // EINPROGRESS is the normal answer of a non-blocking connect; its completion shows up as
    // EPOLLOUT.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(c.fd);
        c.fd = -1;
        c.state = State::kEnded;
        --opening_;
        --unsettled_;
        ++g.failed;
        return;
    }
    epoll_event ev {};
    ev.events = EPOLLOUT | heldEvents(c);
    // The index, not a pointer, goes into epoll, so it stays valid when connections_ grows.
    ev.data.u64 = index;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
        throwErrno("epoll_ctl");
}

void ConnectionSet::runFor(Clock::duration time)
{
    epoll_event events[kEventsPerWait];
    if (anyTrickles_) {
        const Clock::time_point now = Clock::now();
        if (now >= nextTrickle_) {
            trickle();
            nextTrickle_ = now + kTrickleEvery;
        }
        // The wait is cut short so the next trickle goes out on time.
        time = std::min<Clock::duration>(time, nextTrickle_ - now);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
    // A negative remainder becomes 0: the wait polls once without blocking.
    const int n = epoll_wait(epoll_, events, kEventsPerWait, static_cast<int>(std::max<long long>(ms, 0)));
    if (n < 0 && errno != EINTR)
        throwErrno("epoll_wait");
    for (int i = 0; i < n; ++i)
        onEvent(static_cast<std::size_t>(events[i].data.u64), events[i].events);
    // Connections that finished sending or ended free places in the window, filled here.
    startQueued();
}

void ConnectionSet::onEvent(std::size_t index, std::uint32_t events)
{
    Connection& c = connections_[index];
    if (c.state == State::kConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        // No error and no readiness: the connect is still pending.
        if (error == 0 && !(events & (EPOLLOUT | EPOLLIN | EPOLLRDHUP)))
            return;
        if (error != 0) {
            ++groups_[c.group].failed;
            close(c.fd);
            c.fd = -1;
            c.state = State::kEnded;
            --opening_;
            --unsettled_;
            return;
        }
        ++groups_[c.group].connected;
        // No return here: the fresh connection starts sending in this same call.
        c.state = State::kSending;
    }
    if (options_[c.group].readsReplies) {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            readAll(index);
    } else if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // The engine's end, seen without reading what it sent before it; one
        // still sending goes on, as after a close that lingers.
        if (c.state == State::kSending && !(events & (EPOLLHUP | EPOLLERR))) {
            noteEnded(c);
            // The epoll set is level-triggered, so RDHUP would be reported at every wait; from now
            // on only EPOLLOUT is watched.
            watch(index, EPOLLOUT);
        } else {
            peerEnded(index);
        }
    }
    if (c.state == State::kSending)
        sendMore(index);
}

void ConnectionSet::sendMore(std::size_t index)
{
    Connection& c = connections_[index];
    const std::vector<const std::string*>& pieces = pieces_[c.group];
    while (c.piece < pieces.size()) {
        const std::string& piece = *pieces[c.piece];
        const ssize_t n = send(c.fd, piece.data() + c.offset, piece.size() - c.offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The socket buffer is full; the next EPOLLOUT resumes at c.piece and c.offset.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0)
            return peerEnded(index);  // reset, or the engine closed before taking it all
        // The first byte sent starts the time that noteEnded measures the engine's close against.
        if (c.firstByte == Clock::time_point {})
            c.firstByte = Clock::now();
        c.offset += static_cast<std::size_t>(n);
        // Example: pieces of 100 and 50 bytes; sends of 60, 40 and 50 bytes leave piece 2 and
        // offset 0, so all is sent.
        if (c.offset == piece.size()) {
            ++c.piece;
            c.offset = 0;
        }
    }
    ++groups_[c.group].sentAll;
    c.state = State::kHeld;
    --opening_;
    --unsettled_;
    // A peer already finished leaves nothing to wait for, so the socket leaves the epoll set.
    watch(index, c.peerFinished ? 0 : heldEvents(c));
}

// What a connection waits for once it has sent all: the engine's bytes, or
// only its end for one that reads nothing.
std::uint32_t ConnectionSet::heldEvents(const Connection& c) const
{
    return options_[c.group].readsReplies ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
}

void ConnectionSet::trickle()
{
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        const Connection& c = connections_[i];
        if (c.state != State::kHeld || c.peerFinished || !options_[c.group].trickles)
            continue;
        // One byte per held connection, without blocking; a full buffer only skips this round.
        const ssize_t n = send(c.fd, &kTrickleByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            peerEnded(i);
    }
}

void ConnectionSet::readAll(std::size_t index)
{
    Connection& c = connections_[index];
    for (;;) {
        // Replies are read and discarded until the socket is drained.
        const ssize_t n = recv(c.fd, scratch_.data(), scratch_.size(), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == 0 && c.state == State::kSending) {
            // The engine is done sending but may still read (a close that
            // lingers): what is left goes out.
            noteEnded(c);
            return watch(index, EPOLLOUT);
        }
        // End of stream on a held connection, or a read error, ends it.
        return peerEnded(index);
    }
}

void ConnectionSet::peerEnded(std::size_t index)
{
    Connection& c = connections_[index];
    noteEnded(c);
    // Held connections were already taken off both counts in sendMore, so only one still sending
    // is taken off here.
    if (c.state == State::kSending) {
        --opening_;
        --unsettled_;
    }
    c.state = State::kEnded;
    // The descriptor stays open until closeAll.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void ConnectionSet::noteEnded(Connection& c)
{
    // peerFinished lets each connection count toward closedByPeer only once.
    if (c.peerFinished)
        return;
    c.peerFinished = true;
    Group& g = groups_[c.group];
    ++g.closedByPeer;
    const bool sent = c.firstByte != Clock::time_point {};
    // Seconds from the first byte sent to the engine's close; 0 when nothing was sent.
    g.closedAfter.push_back(sent ? std::chrono::duration<double>(Clock::now() - c.firstByte).count() : 0.0);
}

void ConnectionSet::watch(std::size_t index, std::uint32_t events)
{
    Connection& c = connections_[index];
    // No events means the socket leaves the epoll set instead of being modified.
    if (events == 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
    }
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

}  // namespace bench
