// Connections held open at once, each sending its bytes and then waiting,
// all on one thread with epoll, so thousands of them cost little.
#pragma once

#include "bench_support.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What became of a group of connections that send the same bytes.
struct ConnectionGroup {
    std::string name;
    std::size_t count = 0;
    std::size_t connected = 0;
    std::size_t sentAll = 0;       // every byte of the group's pieces went out
    std::size_t closedByPeer = 0;  // the engine ended the connection (FIN or reset)
    std::size_t failed = 0;        // the connection could not be made
    // For each connection the engine ended: seconds from its first byte sent.
    std::vector<double> closedAfter;
};

// How the connections of a group behave once connected.
struct GroupOptions {
    // Without it nothing the engine sends is read: its replies wait in the sockets.
    bool readsReplies = true;
    // Once all pieces are sent, one byte more every kTrickleEvery: a body that
    // moves, so never a stalled one.
    bool trickles = false;
    int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0: the system's
};

constexpr std::chrono::seconds kTrickleEvery {2};

class ConnectionSet {
public:
    using Group = ConnectionGroup;

    // Connects from 127.0.0.1 to 127.0.0.1:`port`: one client address for all.
    explicit ConnectionSet(std::uint16_t port);
    ~ConnectionSet();
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    // `count` connections that each send `pieces` in order and are then held.
    // The pieces must outlive the client. Returns the group's index.
    std::size_t addGroup(std::string name, std::size_t count, std::vector<const std::string*> pieces,
                         GroupOptions options = {});

    // Runs the connections for `time`: connects, sends, reads and drops what
    // the engine sends.
    void pump(std::chrono::milliseconds time);

    const std::vector<Group>& groups() const { return groups_; }
    // Every connection has sent all it has or was ended.
    bool settled() const;

    // Resets every connection (no TIME_WAIT left on either side) and forgets them.
    void closeAll();

private:
    enum class State { kQueued, kConnecting, kSending, kHeld, kEnded };
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        std::uint32_t group = 0;
        State state = State::kQueued;
        bool peerFinished = false;
        std::uint32_t piece = 0;
        std::size_t offset = 0;
        Clock::time_point firstByte {};
    };

    void startQueued();
    void connect(std::size_t index);
    void onEvent(std::size_t index, std::uint32_t events);
    void sendMore(std::size_t index);
    void readAll(std::size_t index);
    std::uint32_t heldEvents(const Connection& c) const;
    void peerEnded(std::size_t index);
    void noteEnded(Connection& c);  // counts the engine's end of `c`, once
    void watch(std::size_t index, std::uint32_t events);
    void runFor(Clock::duration time);
    void trickle();  // one byte on each held connection of a trickling group

    std::uint16_t port_;
    int epoll_ = -1;
    std::vector<Group> groups_;
    std::vector<std::vector<const std::string*>> pieces_;  // per group
    std::vector<GroupOptions> options_;                     // per group
    bool anyTrickles_ = false;
    Clock::time_point nextTrickle_ {};
    std::vector<Connection> connections_;
    std::size_t nextQueued_ = 0;
    std::size_t opening_ = 0;  // connecting or sending now
    std::size_t unsettled_ = 0;
    std::vector<char> scratch_;
};

}  // namespace bench
