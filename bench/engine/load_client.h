// One client's load on the engine: many connections held open at once. They
// are spread over worker processes, each a ConnectionSet, so that together
// they may hold more connections than one process's descriptor limit allows
// (the engine under load has that same limit).
#pragma once

#include "connection_set.h"

#include <sys/types.h>

namespace bench {

class LoadClient {
public:
    using Group = ConnectionGroup;

    explicit LoadClient(std::uint16_t port);
    ~LoadClient();  // closes every connection
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    // `count` connections that each send `pieces` in order and are then held,
    // as `options` say. Groups are added before the first settle() or pump().
    void addGroup(std::string name, std::size_t count, std::vector<const std::string*> pieces,
                  GroupOptions options = {});

    // Starts the connections and waits until every one has sent all it has or
    // was ended by the engine, or `limit` passes. True when they all got there.
    bool settle(std::chrono::milliseconds limit);
    // Waits `time` while the connections are served, then takes their figures.
    void pump(std::chrono::milliseconds time);

    // The figures of all workers together, as of the last settle() or pump().
    const Group& group(std::size_t index) const { return groups_.at(index); }
    std::size_t groups() const { return groups_.size(); }

    // Resets every connection and ends the workers.
    void closeAll();

private:
    struct Plan {
        std::string name;
        std::size_t count;
        std::vector<const std::string*> pieces;
        GroupOptions options;
    };
    struct Worker {
        pid_t pid;
        int channel;  // commands in, figures out
    };

    void start();
    void refresh();

    std::uint16_t port_;
    std::vector<Plan> plans_;
    std::vector<Worker> workers_;
    bool started_ = false;
    std::vector<Group> groups_;
    bool settled_ = false;
};

}  // namespace bench
