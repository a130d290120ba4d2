#include "hwrunner/subgraph_timer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ostrelrt {

SubgraphTimer::SubgraphTimer() {
    // writeJson leaves an existing file alone, so a stale one would keep this process's records
    // off the disk.
    if (std::filesystem::exists(subgraphTimerFileName)) std::filesystem::remove(subgraphTimerFileName);
}

SubgraphTimer::Profiler::Profiler(SubgraphTimer& timer) : timer_(timer) {
    std::lock_guard<std::mutex> lock(timer_.mutex_);
    ++timer_.profilers_;
    // The file an earlier runner wrote is gone: this runner's teardown will write a new one.
    std::error_code ec;
    if (timer_.recordFileWritten_ && !std::filesystem::exists(subgraphTimerFileName, ec)) {
        timer_.recordFileWritten_ = false;
    }
    timer_.updateRecordingExecutions();
}

SubgraphTimer::Profiler::~Profiler() {
    std::lock_guard<std::mutex> lock(timer_.mutex_);
    --timer_.profilers_;
    timer_.updateRecordingExecutions();
}

void SubgraphTimer::updateRecordingExecutions() {
    recordingExecutions_.store(profilers_ > 0 && !recordFileWritten_, std::memory_order_relaxed);
}

void SubgraphTimer::recordContextInit(const std::string& subgraphName, const uint32_t& clusterId) {
    record("context_init", subgraphName, clusterId, false);
}

void SubgraphTimer::recordExecution(const std::string& subgraphName, const uint32_t& clusterId) {
    // Every inference passes here: the common case, nobody profiling, takes no lock.
    if (!recordingExecutions_.load(std::memory_order_relaxed)) return;
    record("execution", subgraphName, clusterId, true);
}

void SubgraphTimer::record(const char* key, const std::string& subgraphName, uint32_t clusterId, bool execution) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided again under the lock, so that no execution follows the writing of the file.
    if (execution && !recordingExecutions_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    nlohmann::ordered_json entry;
    entry["subgraph_name"] = subgraphName;
    entry["cluster_id"] = std::to_string(clusterId);
    entry["timestamp"] = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    records_[key].push_back(std::move(entry));
}

void SubgraphTimer::writeJson(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::filesystem::exists(path)) {
        noteWritten(path);
        return;
    }
    const std::string text = records_.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::ofstream out(path);
    if (!out) throw std::runtime_error("Unable to open file " + path);
    out << text;
    out.close();
    if (!out) {
        // A truncated file would stop every later runner from writing the records.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error("Unable to write file " + path);
    }
    noteWritten(path);
}

void SubgraphTimer::noteWritten(const std::string& path) {
    // Later teardowns find the record file and write nothing: its executions would be lost.
    if (path != subgraphTimerFileName) return;
    recordFileWritten_ = true;
    updateRecordingExecutions();
}

SubgraphTimer* getSubgraphTimer() {
    static SubgraphTimer* const timer = new SubgraphTimer();
    return timer;
}

}  // namespace ostrelrt
