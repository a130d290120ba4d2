#include "client/profile_timer.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <utility>

namespace ostrelrt::client {
namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ns(int64_t value) { return std::to_string(value) + " ns"; }

}  // namespace

ProfileTimer::ProfileTimer() : baseNs_(nowNs()) {}

void ProfileTimer::start(std::string label) {
    if (!label_.empty()) return;
    label_ = std::move(label);
    startNs_ = nowNs();
}

void ProfileTimer::stop() {
    if (label_.empty()) return;
    endNs_ = nowNs();
    nlohmann::ordered_json record;
    record["start"] = ns(startNs_ - baseNs_);
    record["end"] = ns(endNs_ - baseNs_);
    record["duration"] = ns(endNs_ - startNs_);
    // operator[] turns null into the array, object and member it needs; an existing label
    // keeps its place.
    records_[static_cast<std::size_t>(index_)][label_].push_back(std::move(record));
    label_.clear();
}

int writeJsonFile(const nlohmann::ordered_json& value, std::string path) {
    if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) return 0;
    // Serialise first: a failure then leaves any earlier file untouched.
    const std::string text = value.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        std::cout << "Unable to open file " << path << std::endl;
        return -2;
    }
    out << text << std::endl;
    return 0;
}

}  // namespace ostrelrt::client
