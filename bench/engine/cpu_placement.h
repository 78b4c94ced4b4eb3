// Where the benchmark's threads run. The client gets a core of its own and
// every server (engine, null server, sendfile sender) the other cores, so the
// scheduler never puts a sender and its receiver on one core for one figure
// and on two for the next: on loopback that alone doubles or halves a figure.
#pragma once

#include <string>

namespace bench {

// Chooses the client's core (the last allowed one) and the servers' cores
// (the rest); false, and nothing pinned, when fewer than two cores are allowed.
bool planCpuPlacement();

// Pin the calling thread; children and threads it starts inherit the pinning.
// Both do nothing without a plan.
void runOnServerCores();
void runOnClientCore();

// "client on CPU 7, servers on CPUs 0-6", or why nothing is pinned.
std::string describeCpuPlacement();

}  // namespace bench
