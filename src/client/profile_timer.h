#pragma once

// One labelled interval at a time on the steady clock; finished intervals collect as JSON
// records that a model instance writes to its per-thread summary file.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ostrelrt::client {

class ProfileTimer {
public:
    ProfileTimer();

    // Begins an interval unless one runs: a running interval keeps its label and start time.
    void start(std::string label);
    // Ends the running interval, if any, and appends its record under its label.
    void stop();

    // Null until the first stop; then [ { label: [ {"start","end","duration"}, ... ], ... } ],
    // labels in the order of their first stop, times in ns since the timer was created.
    const nlohmann::ordered_json& records() const { return records_; }
    bool running() const { return !label_.empty(); }

private:
    nlohmann::ordered_json records_;
    int64_t baseNs_;
    int64_t startNs_ = 0;
    int64_t endNs_ = 0;
    std::string label_;
    int32_t index_ = 0;
};

// Writes `value` indented by 4 blanks and a line end to `path`; null, {} and [] write no file.
// Returns 0, or -2 (after a line on std::cout) when the file cannot be opened. Text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes rather than failing.
int writeJsonFile(const nlohmann::ordered_json& value, std::string path);

}  // namespace ostrelrt::client
