#include "server/connection_table.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace server {

namespace {

// Memory is given back once this many connections or requests have ended
// since the last time, or all connections, and at most once a second. Idle
// connections after large heads hold nothing, but malloc keeps what their
// requests freed until told.
constexpr size_t kTrimAfterEnded = 64;
constexpr auto kTrimSpacing = std::chrono::seconds(1);
// A request that has read nothing for this long (or a quarter of the stall
// time) is told, so bytes waiting below a read low-water mark are taken.
constexpr auto kQuietTime = std::chrono::milliseconds(1000);

}  // namespace

ConnectionTable::List* ConnectionTable::ListOf(Entry::State state) {
  if (state == Entry::State::kWaiting) return &waiting_;
  if (state == Entry::State::kBusy) return &busy_;
  return nullptr;
}

void ConnectionTable::Unlink(Entry& e) {
  headBytes_ -= e.headBytes;
  e.headBytes = 0;
  e.headStart = {};
  List* list = ListOf(e.state);
  e.state = Entry::State::kOut;
  if (!list) return;
  (e.prev ? e.prev->next : list->first) = e.next;
  (e.next ? e.next->prev : list->last) = e.prev;
  e.prev = e.next = nullptr;
}

void ConnectionTable::Link(Entry& e, Entry::State state) {
  Unlink(e);
  List* list = ListOf(state);
  e.state = state;
  e.prev = list->last;
  (list->last ? list->last->next : list->first) = &e;
  list->last = &e;
}

// ---- the connections of each client address ----

void ConnectionTable::Join(Entry& e, const ClientAddress& client) {
  Group& g = groups_.try_emplace(client).first->second;
  if (g.connections == 0) {
    g.address = client;
    byConnections_.emplace(0, &g);
  }
  e.group = &g;
  QueueInGroup(e);
  Count(g, g.connections + 1);
}

void ConnectionTable::Leave(Entry& e) {
  Group* g = e.group;
  if (!g) return;
  UnqueueFromGroup(e);
  e.group = nullptr;
  Count(*g, g->connections - 1);
  if (g->connections > 0) return;
  byConnections_.erase({0, g});
  groups_.erase(g->address);
}

// Moves the group to its new place in the order; no allocation.
void ConnectionTable::Count(Group& g, size_t connections) {
  auto node = byConnections_.extract({g.connections, &g});
  g.connections = node.value().first = connections;
  byConnections_.insert(std::move(node));
}

void ConnectionTable::QueueInGroup(Entry& e) {
  Group& g = *e.group;
  e.queuedProgress = e.lastProgress.load(std::memory_order_relaxed);
  e.groupNext = nullptr;
  e.groupPrev = g.last;
  (g.last ? g.last->groupNext : g.first) = &e;
  g.last = &e;
}

void ConnectionTable::UnqueueFromGroup(Entry& e) {
  Group& g = *e.group;
  (e.groupPrev ? e.groupPrev->groupNext : g.first) = e.groupNext;
  (e.groupNext ? e.groupNext->groupPrev : g.last) = e.groupPrev;
  e.groupPrev = e.groupNext = nullptr;
}

// Progress is recorded without the lock, so the queue is put right only
// here: a connection that moved since it took its place goes to the back.
// Each such move answers one progress, so a flood costs no scan per choice.
ConnectionTable::Entry& ConnectionTable::Stalest(Group& g) {
  for (size_t moved = 0; moved < g.connections; ++moved) {
    Entry& e = *g.first;
    if (e.lastProgress.load(std::memory_order_relaxed) == e.queuedProgress || &e == g.last) return e;
    UnqueueFromGroup(e);
    QueueInGroup(e);
  }
  return *g.first;
}

// ---- connections ----

void ConnectionTable::Add(Entry& e, std::weak_ptr<LimitedConnection> owner, const ClientAddress& client,
                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  e.owner = std::move(owner);
  e.lastProgress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  ++connections_;
  Link(e, Entry::State::kWaiting);
  Join(e, client);
}

void ConnectionTable::Remove(Entry& e) {
  std::lock_guard lock(mutex_);
  if (e.state == Entry::State::kBusy) ++requestsEnded_;
  Unlink(e);
  Leave(e);
  if (e.makingRoom) --makingRoom_;
  --connections_;
}

// The last reply has gone out: that counts as a move.
void ConnectionTable::Waiting(Entry& e) {
  std::lock_guard lock(mutex_);
  if (e.state == Entry::State::kBusy) ++requestsEnded_;
  Link(e, Entry::State::kWaiting);
  Progress(e, Clock::now());
}

void ConnectionTable::HeadBytes(Entry& e, size_t held, Clock::time_point now) {
  Told told;
  {
    std::lock_guard lock(mutex_);
    if (e.state != Entry::State::kWaiting) return;  // told already
    Progress(e, now);
    if (e.headStart == Clock::time_point{}) e.headStart = now;
    headBytes_ = headBytes_ - e.headBytes + held;
    e.headBytes = held;
    // Over budget: the heads that have waited longest go first, whatever
    // the descriptor limit, so the bound holds however many connect.
    for (Entry* oldest = waiting_.first; headBytes_ > limits_.headBudget && oldest;) {
      Entry* next = oldest->next;
      if (oldest->headBytes > 0) Tell(*oldest, Limit::kHeadBudget, told);
      oldest = next;
    }
  }
  Deliver(told);
}

void ConnectionTable::Busy(Entry& e, Clock::time_point now) {
  Progress(e, now);
  std::lock_guard lock(mutex_);
  Link(e, Entry::State::kBusy);
}

void ConnectionTable::Closing(Entry& e) {
  std::lock_guard lock(mutex_);
  Unlink(e);
}

void ConnectionTable::Tell(Entry& e, Limit limit, Told& told) {
  Unlink(e);
  e.state = Entry::State::kTold;
  told.emplace_back(e.owner, limit);
}

void ConnectionTable::Deliver(const Told& told) {
  for (const auto& [owner, limit] : told)
    if (auto connection = owner.lock()) connection->OnLimit(limit);
}

void ConnectionTable::Check(Clock::time_point now) {
  Told told;
  {
    std::lock_guard lock(mutex_);
    for (Entry* e = waiting_.first; e;) {
      Entry* next = e->next;
      if (e->headStart != Clock::time_point{} && now - e->headStart >= limits_.head)
        Tell(*e, Limit::kHeadTime, told);
      e = next;
    }
    // A busy connection stays listed: it may find that its socket moved after all.
    const auto stalledBefore = (now - limits_.stall).time_since_epoch().count();
    const auto quietBefore = (now - std::min(limits_.stall / 4, kQuietTime)).time_since_epoch().count();
    for (Entry* e = busy_.first; e; e = e->next) {
      const auto progress = e->lastProgress.load(std::memory_order_relaxed);
      if (progress <= stalledBefore && !e->stallTold.exchange(true, std::memory_order_relaxed))
        told.emplace_back(e->owner, Limit::kStall);
      else if (progress <= quietBefore && !e->quietTold.exchange(true, std::memory_order_relaxed))
        told.emplace_back(e->owner, Limit::kQuiet);
    }
  }
  Deliver(told);
}

size_t ConnectionTable::MakeRoom(size_t count) {
  Told told;
  size_t leaving = 0;
  {
    std::lock_guard lock(mutex_);
    while (makingRoom_ < count && !byConnections_.empty()) {
      Group& heaviest = *byConnections_.rbegin()->second;
      if (makingRoom_ > 0 && heaviest.connections <= kKeptPerAddress) break;
      Entry& e = Stalest(heaviest);
      Leave(e);
      e.makingRoom = true;
      ++makingRoom_;
      Tell(e, Limit::kRoom, told);
    }
    leaving = makingRoom_;
  }
  Deliver(told);
  return leaving;
}

size_t ConnectionTable::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

size_t ConnectionTable::ConnectionsOf(const ClientAddress& client) const {
  std::lock_guard lock(mutex_);
  const auto g = groups_.find(client);
  return g == groups_.end() ? 0 : g->second.connections;
}

size_t ConnectionTable::RequestsEnded() const {
  std::lock_guard lock(mutex_);
  return requestsEnded_;
}

size_t ConnectionTable::HeadBytesHeld() const {
  std::lock_guard lock(mutex_);
  return headBytes_;
}

uint64_t SocketBytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

void MemoryTrim::Check(size_t connections, size_t requestsEnded, Clock::time_point now) {
  peak_ = std::max(peak_, connections);
  if (now - last_ < kTrimSpacing) return;
  if (peak_ < connections + kTrimAfterEnded && requestsEnded < requestsEnded_ + kTrimAfterEnded &&
      !(connections == 0 && peak_ > 0))
    return;
  // malloc keeps what many connections freed, in every arena, until told.
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  last_ = now;
  peak_ = connections;
  requestsEnded_ = requestsEnded;
}

}  // namespace server
