#pragma once

// Where the files of partition i of a model lie, per flow, and the one member of its metadata
// JSON that the model instance itself reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrelrt::client {

enum class ModelFlow { PartitionInfo, CustomOperator, CustomGraph };

// The custom-graph flow wins whatever the custom-operator flag says.
ModelFlow modelFlow(bool customOpFlow, bool customGraphFlow);

struct PartitionPaths {
    std::filesystem::path directory;          // handed to the runner, which scans it
    std::filesystem::path weights;            // wts32.bin
    std::filesystem::path instructionStream;  // ucode.bin or ml_txn.bin; the runner does not use it
    std::filesystem::path metadata;           // ostrelrt-hsi.json, or custom_graph_metadata.json
};

PartitionPaths partitionPaths(const std::string& modelDir, int partition, ModelFlow flow);

// std::invalid_argument "ostrelrt-hsi JSON path <metadata> not valid!" when `metadata` does not
// open.
void requirePartitionMetadata(const std::filesystem::path& metadata);

// Opens and parses `metadata`; returns "device_batch_size" when it holds a 32-bit signed
// integer. std::invalid_argument when the file does not open; OstrelRTException when it is
// not JSON.
std::optional<int32_t> readDeviceBatchSize(const std::filesystem::path& metadata);

}  // namespace ostrelrt::client
