#pragma once

// partition-info.json: the model's name, partition count and compilation facts, in the
// partition-info flow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrelrt::client {

struct PartitionInfo {
    bool zcompiler = false;                 // "compiler" is "zcompiler": do not bind the model library
    std::string modelName;                  // "modelname"
    std::optional<std::string> runnerType;  // "runner_type", when a string
    int32_t partitionCount = 0;             // "num_qxe_partitions"
    bool profilingEnabled = false;          // "tesvik_profiling_enabled"
};

// Announces and reads `path`. std::invalid_argument when it does not open; OstrelRTException
// when it is not JSON or a required member is absent or of another type.
PartitionInfo readPartitionInfo(const std::filesystem::path& path);

}  // namespace ostrelrt::client
