/*
 * Reduces a set of call times to nearest-rank percentiles, maximum, mean and rate, and formats
 * them as one line.
 */
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>

namespace ostrel_host {
namespace {

// The smallest value with at least `percent` of the values at or below it.
double percentile(const std::vector<double>& sorted, double percent) {
    // The rank counts from 1: for 10 values, the 99th percentile is ceil(9.9) = 10, at index 9.
    // The floor of 1 covers a percent of 0; the list must be sorted and not empty.
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

LatencySummary summariseLatency(std::vector<double> microseconds, double wallSeconds) {
    LatencySummary s;
    s.calls = microseconds.size();
    // Returning here keeps all fields at zero and avoids indexing an empty list or dividing by
    // zero calls.
    if (microseconds.empty()) return s;
    std::sort(microseconds.begin(), microseconds.end());
    s.p50 = percentile(microseconds, 50);
    s.p90 = percentile(microseconds, 90);
    s.p99 = percentile(microseconds, 99);
    s.max = microseconds.back();
    s.mean = std::accumulate(microseconds.begin(), microseconds.end(), 0.0) / static_cast<double>(s.calls);
    // Uses wall time because calls may overlap: 400 calls of 1000 us spread over 4 threads in 0.1
    // s make 4000 calls/s, not the 1000 that the mean suggests.
    s.callsPerSecond = wallSeconds > 0 ? static_cast<double>(s.calls) / wallSeconds : 0;
    return s;
}

std::string latencyText(const LatencySummary& s) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "latency over " << s.calls << " calls: p50 " << s.p50 << " us  p90 "
         << s.p90 << " us  p99 " << s.p99 << " us  max " << s.max << " us  mean " << s.mean << " us;  "
         << s.callsPerSecond << " calls/s";
    return text.str();
}

}  // namespace ostrel_host
