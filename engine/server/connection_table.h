#pragma once
// Every open connection of the server, for the limits that no single
// connection can keep by itself: how long a request may stand still or its
// head take to arrive, how much memory unfinished heads may hold together,
// and which connections make room when descriptors run short. The server
// checks the table on a timer; a connection is only ever told, and ends
// itself on its own strand.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/client_address.h"

namespace server {

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
  // A request that moves no byte in either direction for this long ends.
  std::chrono::milliseconds stall = std::chrono::minutes(5);
  // A request head must arrive whole within this time of its first byte.
  std::chrono::milliseconds head = std::chrono::seconds(60);
  // What unfinished heads of all connections may hold together.
  size_t headBudget = 32 << 20;
};

enum class Limit {
  kQuiet,       // nothing read for a moment: bytes below a read low-water mark are taken
  kStall,       // nothing moved for `stall`: the connection checks its socket, then ends
  kHeadTime,    // the head did not arrive in time
  kHeadBudget,  // unfinished heads hold too much; this one waited longest
  kRoom,        // descriptors ran short; its address holds the most connections, and it moved no byte the longest
};

// What the table knows of a connection's owner.
class LimitedConnection {
 public:
  virtual ~LimitedConnection() = default;
  // Runs on any thread, outside the table's lock; the owner acts on its own strand.
  virtual void OnLimit(Limit limit) = 0;
};

class ConnectionTable {
  struct Group;

 public:
  // A connection's place in the table; a member of the connection.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class ConnectionTable;
    enum class State { kOut, kWaiting, kBusy, kTold };
    std::weak_ptr<LimitedConnection> owner;
    State state = State::kOut;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Clock::time_point headStart{};  // first byte of the head waited for; {} while none
    size_t headBytes = 0;
    std::atomic<Clock::rep> lastProgress{0};
    std::atomic<bool> quietTold{false};
    std::atomic<bool> stallTold{false};
    // Its address's connections, in the order they last moved as far as known.
    Group* group = nullptr;  // null once told to make room
    Entry* groupPrev = nullptr;
    Entry* groupNext = nullptr;
    Clock::rep queuedProgress = 0;  // lastProgress when it took its place there
    bool makingRoom = false;        // told to close for room, not yet removed
  };

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const ConnectionLimits& Limits() const { return limits_; }

  // A new connection from `client`; it waits for its first head.
  void Add(Entry& e, std::weak_ptr<LimitedConnection> owner, const ClientAddress& client = {},
           Clock::time_point now = Clock::now());
  void Remove(Entry& e);
  // Waits for a request head; nothing of it has arrived. Joins the end of the
  // queue of waiting connections.
  void Waiting(Entry& e);
  // Part of a head has arrived; the connection's head buffer now holds `held` bytes.
  void HeadBytes(Entry& e, size_t held, Clock::time_point now);
  // The head is whole: a body or reply runs, watched for stalls.
  void Busy(Entry& e, Clock::time_point now);
  // Closes: no limit applies any more.
  void Closing(Entry& e);
  // Bytes moved for a busy connection. No lock: on every read and write.
  static void Progress(Entry& e, Clock::time_point now) {
    e.lastProgress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    e.quietTold.store(false, std::memory_order_relaxed);
    e.stallTold.store(false, std::memory_order_relaxed);
  }

  // Tells the connections whose time ran out.
  void Check(Clock::time_point now);
  // Descriptors run short: until `count` connections are on their way out,
  // tells more to close, whatever their phase, from the address that holds
  // the most connections, the one that moved no byte the longest first.
  // Beyond the first, only from an address holding more than
  // kKeptPerAddress. How many are on their way out.
  size_t MakeRoom(size_t count);
  // A browser's connections, and the PC's own, are never closed while another
  // address holds more; beyond this many, none is closed for a second one.
  static constexpr size_t kKeptPerAddress = 8;

  size_t Connections() const;
  size_t ConnectionsOf(const ClientAddress& client) const;
  // Requests ended so far, by their connection going back to wait or closing.
  size_t RequestsEnded() const;
  // Bytes that unfinished heads hold now.
  size_t HeadBytesHeld() const;

 private:
  using Told = std::vector<std::pair<std::weak_ptr<LimitedConnection>, Limit>>;
  struct List {
    Entry* first = nullptr;
    Entry* last = nullptr;
  };
  // The connections of one client address.
  struct Group {
    ClientAddress address;
    size_t connections = 0;
    Entry* first = nullptr;  // the one that moved no byte the longest, as far as known
    Entry* last = nullptr;
  };
  List* ListOf(Entry::State state);
  void Unlink(Entry& e);
  void Link(Entry& e, Entry::State state);
  // Takes `e` out of the lists; its owner is told once the lock is released.
  void Tell(Entry& e, Limit limit, Told& told);
  static void Deliver(const Told& told);
  void Join(Entry& e, const ClientAddress& client);
  void Leave(Entry& e);
  void Count(Group& g, size_t connections);
  void QueueInGroup(Entry& e);
  void UnqueueFromGroup(Entry& e);
  Entry& Stalest(Group& g);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  // Connections waiting for a head, longest-waiting first; and those inside a request.
  List waiting_;
  List busy_;
  size_t connections_ = 0;
  size_t requestsEnded_ = 0;
  size_t headBytes_ = 0;
  std::unordered_map<ClientAddress, Group, ClientAddressHash> groups_;
  std::set<std::pair<size_t, Group*>> byConnections_;  // the address holding most last
  size_t makingRoom_ = 0;
};

// Bytes the kernel has received on a TCP socket so far, read or not; 0 when
// it cannot tell.
uint64_t SocketBytesReceived(int fd);

// Gives memory that malloc holds free back to the system once many
// connections or requests have ended; cheap to call often.
class MemoryTrim {
 public:
  void Check(size_t connections, size_t requestsEnded, Clock::time_point now);

 private:
  size_t peak_ = 0;
  size_t requestsEnded_ = 0;  // at the last trim
  Clock::time_point last_{};
};

}  // namespace server
