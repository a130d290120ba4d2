#pragma once

// Latency percentiles and throughput of a set of timed calls.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_host {

struct LatencySummary {
    uint64_t calls = 0;
    // Microseconds per call, nearest-rank percentiles.
    double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
    double callsPerSecond = 0;  // calls over the wall time in which they all ran
};

LatencySummary summariseLatency(std::vector<double> microseconds, double wallSeconds);
std::string latencyText(const LatencySummary& summary);

}  // namespace ostrel_host
