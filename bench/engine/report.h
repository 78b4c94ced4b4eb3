// Figures of the run: series of repeated measurements, their medians, and
// the table of targets printed at the end.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// Throughput in MB/s, MB being 10^6 bytes.
double megabytesPerSecond(std::uint64_t bytes, double seconds);

struct Series {
    std::string name;
    std::string unit;
    std::vector<double> values;
    int decimals = 1;

    double median() const;  // 0 when empty
    double max() const;     // 0 when empty
};

struct TargetLine {
    std::string what;
    std::string measured;
    std::string target;
    bool met = false;
    bool check = false;  // a yes/no check of the bytes, not a measured figure
};

void printSeries(std::ostream& out, const std::vector<Series>& series);
void printTargets(std::ostream& out, const std::vector<TargetLine>& lines);

// Fixed-point text of a number, e.g. fixed(0.7321, 2) == "0.73".
std::string fixed(double value, int decimals);

}  // namespace bench
