/*
 * Picks, once, one core for the client and the rest for the servers from the CPUs the process may
 * use, keeps the choice in a file-local record, and lets a thread pin itself to either side later.
 * planCpuPlacement must succeed first: until then both pinning calls do nothing and the
 * description reports that nothing is pinned. Each pinning call affects only the calling thread at
 * the moment it is made.
 */
#include "cpu_placement.h"

#include <sched.h>

#include <vector>

namespace bench {

namespace {

struct Placement {
    bool planned = false;
    cpu_set_t client {};
    cpu_set_t servers {};
    std::vector<int> serverCpus;
    int clientCpu = -1;
};

Placement placement;

// Joins runs of consecutive numbers into ranges, so {0,1,2,4,6,7} gives "0-2,4,6-7"; the input is
// expected in ascending order, as planCpuPlacement builds it.
std::string cpuList(const std::vector<int>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        if (!text.empty())
            text += ',';
        text += std::to_string(cpus[i]);
        if (j > i)
            text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

}  // namespace

bool planCpuPlacement()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return false;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    // The scan runs from CPU 0 upward, so the last entry is the highest-numbered allowed CPU;
    // because at least two are allowed, the servers always keep at least one.
    placement.clientCpu = cpus.back();
    cpus.pop_back();
    placement.serverCpus = cpus;
    CPU_ZERO(&placement.client);
    CPU_SET(placement.clientCpu, &placement.client);
    CPU_ZERO(&placement.servers);
    for (int cpu : cpus)
        CPU_SET(cpu, &placement.servers);
    placement.planned = true;
    return true;
}

void runOnServerCores()
{
    if (placement.planned)
        sched_setaffinity(0, sizeof placement.servers, &placement.servers);
}

void runOnClientCore()
{
    if (placement.planned)
        sched_setaffinity(0, sizeof placement.client, &placement.client);
}

std::string describeCpuPlacement()
{
    if (!placement.planned)
        return "not pinned";
    return "client on CPU " + std::to_string(placement.clientCpu) + ", servers on CPU " +
           cpuList(placement.serverCpus);
}

}  // namespace bench
