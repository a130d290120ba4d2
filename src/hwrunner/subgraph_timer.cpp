/*
 * Collects timestamped records in one JSON document and writes it to disk. Both public recorders
 * go through record, which appends under the mutex that writeJson also holds, so a dump never sees
 * a half-added entry.
 */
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

void SubgraphTimer::recordContextInit(const std::string& subgraphName, const uint32_t& clusterId) {
    record("context_init", subgraphName, clusterId);
}

void SubgraphTimer::recordExecution(const std::string& subgraphName, const uint32_t& clusterId) {
    record("execution", subgraphName, clusterId);
}

void SubgraphTimer::record(const char* key, const std::string& subgraphName, uint32_t clusterId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    nlohmann::ordered_json entry;
    entry["subgraph_name"] = subgraphName;
    entry["cluster_id"] = std::to_string(clusterId);
    entry["timestamp"] = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The first use of a key creates a null value, which push_back turns into an array.
    records_[key].push_back(std::move(entry));
}

void SubgraphTimer::writeJson(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::filesystem::exists(path)) return;
    const std::string text =
        records_.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::ofstream out(path);
    if (!out) throw std::runtime_error("Unable to open file " + path);
    out << text;
    // Closing flushes buffered text, so a late failure such as a full disk shows in the test
    // below.
    out.close();
    if (!out) {
        // A truncated file would stop every later runner from writing the records.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error("Unable to write file " + path);
    }
}

SubgraphTimer* getSubgraphTimer() {
    static SubgraphTimer* const timer = new SubgraphTimer();
    return timer;
}

}  // namespace ostrelrt
