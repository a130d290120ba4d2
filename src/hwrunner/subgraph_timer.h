#pragma once

// Host-side timestamps of the hardware runners' events (context initialisations and device
// executions), one document for the whole process, written once to the working directory by
// the first runner with host profiling that is torn down.
//
// Executions are kept only while someone will write them: while a runner with host profiling
// holds a Profiler and the record file has not been written (or found) yet. Without that a
// process would keep one record per inference for ever. Context initialisations are always
// kept; there is one per runner construction.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace ostrelrt {

// The record file, relative to the working directory.
inline constexpr const char* subgraphTimerFileName = "record_timer_subgraph_cpu_ts.json";

class SubgraphTimer {
public:
    // Held by a runner with host profiling from its construction to the end of its teardown.
    // Holding one while the record file is absent starts the recording of executions again
    // after an earlier runner wrote a file that has since gone.
    class Profiler {
    public:
        explicit Profiler(SubgraphTimer& timer);
        ~Profiler();
        Profiler(const Profiler&) = delete;
        Profiler& operator=(const Profiler&) = delete;

    private:
        SubgraphTimer& timer_;
    };

    // Removes a record file left in the working directory by an earlier process; a failing
    // existence test or removal raises std::filesystem::filesystem_error.
    SubgraphTimer();
    SubgraphTimer(const SubgraphTimer&) = delete;
    SubgraphTimer& operator=(const SubgraphTimer&) = delete;

    // Append a record (label, partition index, steady-clock nanoseconds read under the lock) to
    // "context_init" or "execution"; the timestamps of each array never decrease. An execution
    // nobody would write (see above) is dropped without taking the lock.
    void recordContextInit(const std::string& subgraphName, const uint32_t& clusterId);
    void recordExecution(const std::string& subgraphName, const uint32_t& clusterId);

    // Writes the document, indented by 4 and ended by a line break, to `path` unless something
    // exists there already. Labels that are not valid UTF-8 get U+FFFD for the bad bytes, so
    // the teardown that calls this is not stopped by a label. Raises std::runtime_error
    // "Unable to open file <path>" (or "Unable to write file <path>", after removing the
    // partial file) and std::filesystem::filesystem_error when the existence test fails.
    // Writing (or finding) subgraphTimerFileName ends the recording of executions.
    void writeJson(std::string path);

private:
    void record(const char* key, const std::string& subgraphName, uint32_t clusterId, bool execution);
    // Both under mutex_.
    void updateRecordingExecutions();
    void noteWritten(const std::string& path);

    std::mutex mutex_;
    nlohmann::ordered_json records_;
    uint32_t profilers_ = 0;          // live Profiler objects
    bool recordFileWritten_ = false;  // subgraphTimerFileName was written or found
    std::atomic<bool> recordingExecutions_{false};
};

// The process-wide timer, built on first use (safe from several threads at once; a failed
// construction is tried again by the next call). It is never destroyed, so a runner torn down
// while the process exits still finds it.
SubgraphTimer* getSubgraphTimer();

}  // namespace ostrelrt
