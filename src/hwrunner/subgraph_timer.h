#pragma once

// Host-side timestamps of the hardware runners' events (context initialisations and device
// executions), one document for the whole process, written once to the working directory by
// the first runner with host profiling that is torn down.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrelrt {

// The record file, relative to the working directory.
inline constexpr const char* subgraphTimerFileName = "record_timer_subgraph_cpu_ts.json";

class SubgraphTimer {
public:
    // Removes a record file left in the working directory by an earlier process; a failing
    // existence test or removal raises std::filesystem::filesystem_error.
    SubgraphTimer();
    SubgraphTimer(const SubgraphTimer&) = delete;
    SubgraphTimer& operator=(const SubgraphTimer&) = delete;

    // Append a record (label, partition index, steady-clock nanoseconds read under the lock) to
    // "context_init" or "execution"; the timestamps of each array never decrease.
    void recordContextInit(const std::string& subgraphName, const uint32_t& clusterId);
    void recordExecution(const std::string& subgraphName, const uint32_t& clusterId);

    // Writes the document, indented by 4 and ended by a line break, to `path` unless something
    // exists there already. Labels that are not valid UTF-8 get U+FFFD for the bad bytes, so
    // the teardown that calls this is not stopped by a label. Raises std::runtime_error
    // "Unable to open file <path>" (or "Unable to write file <path>", after removing the
    // partial file) and std::filesystem::filesystem_error when the existence test fails.
    void writeJson(std::string path);

private:
    void record(const char* key, const std::string& subgraphName, uint32_t clusterId);

    std::mutex mutex_;
    nlohmann::ordered_json records_;
};

// The process-wide timer, built on first use (safe from several threads at once; a failed
// construction is tried again by the next call). It is never destroyed, so a runner torn down
// while the process exits still finds it.
SubgraphTimer* getSubgraphTimer();

}  // namespace ostrelrt
