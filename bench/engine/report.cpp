/*
 * Formats the figures of a run: the median and maximum of repeated measurements, fixed-point text,
 * and two column-aligned tables. One table gives each series with every run's value; the other
 * gives each target with a met or MISSED verdict.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

namespace bench {

double megabytesPerSecond(std::uint64_t bytes, double seconds)
{
    // Zero or negative seconds give 0 instead of infinity. For example, 500000000 bytes in 2 s
    // gives 250.
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

double Series::median() const
{
    if (values.empty())
        return 0;
    // Sorting a copy leaves values in run order for printSeries.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // For example, {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
    return sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double Series::max() const
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string fixed(double value, int decimals)
{
    char text[64];
    // The precision is passed through the asterisk. Text longer than the buffer is cut off by
    // snprintf.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void printSeries(std::ostream& out, const std::vector<Series>& series)
{
    // These widths match the rows below, so the columns line up. A name longer than 44 characters
    // pushes its row out of line.
    out << std::left << std::setw(44) << "figure" << std::right << std::setw(10) << "median"
        << "  unit      runs\n";
    for (const Series& s : series) {
        out << std::left << std::setw(44) << s.name << std::right << std::setw(10) << fixed(s.median(), s.decimals)
            << "  " << std::left << std::setw(8) << s.unit << " ";
        for (double v : s.values)
            out << ' ' << fixed(v, s.decimals);
        out << '\n';
    }
}

void printTargets(std::ostream& out, const std::vector<TargetLine>& lines)
{
    out << std::left << std::setw(44) << "target" << std::right << std::setw(12) << "measured"
        << "  " << std::left << std::setw(14) << "goal" << "verdict\n";
    for (const TargetLine& line : lines) {
        out << std::left << std::setw(44) << line.what << std::right << std::setw(12) << line.measured << "  "
            << std::left << std::setw(14) << line.target << (line.met ? "met" : "MISSED") << '\n';
    }
}

}  // namespace bench
