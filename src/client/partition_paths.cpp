#include "client/partition_paths.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace fs = std::filesystem;

// Both flags can be set at once, because planning a custom graph may also set the custom-operator
// flag.
ModelFlow modelFlow(bool customOpFlow, bool customGraphFlow) {
    if (customGraphFlow) return ModelFlow::CustomGraph;
    return customOpFlow ? ModelFlow::CustomOperator : ModelFlow::PartitionInfo;
}

PartitionPaths partitionPaths(const std::string& modelDir, int partition, ModelFlow flow) {
    const fs::path model(modelDir);
    const fs::path numbered = model / std::to_string(partition);
    PartitionPaths p;
    // A custom graph keeps its weights and instruction stream in the numbered directory too.
    p.weights = numbered / "wts32.bin";
    switch (flow) {
        case ModelFlow::PartitionInfo:
            p.directory = numbered;
            p.instructionStream = numbered / "ucode.bin";
            p.metadata = numbered / "ostrelrt-hsi.json";
            break;
        case ModelFlow::CustomOperator:
            p.directory = numbered;
            p.instructionStream = numbered / "ml_txn.bin";
            p.metadata = numbered / "ostrelrt-hsi.json";
            break;
        case ModelFlow::CustomGraph:
            // One metadata file serves all partitions of a graph: for model "m" and partition 2
            // the metadata is m/custom_graph_metadata.json, while the weights are m/2/wts32.bin.
            p.directory = model;
            p.instructionStream = numbered / "ml_txn.bin";
            p.metadata = model / "custom_graph_metadata.json";
            break;
    }
    return p;
}

namespace {
[[noreturn]] void metadataNotValid(const fs::path& metadata) {
    throw std::invalid_argument("ostrelrt-hsi JSON path " + metadata.string() + " not valid!");
}
}  // namespace

void requirePartitionMetadata(const fs::path& metadata) {
    if (!openRegularFile(metadata)) metadataNotValid(metadata);
}

std::optional<int32_t> readDeviceBatchSize(const fs::path& metadata) {
    std::ifstream stream = openRegularFile(metadata);
    if (!stream) metadataNotValid(metadata);
    json::Document document;
    if (json::parseStream(document, stream).IsError()) {
        std::ostringstream text;
        text << "Error: failed to parse JSON file " << metadata.string() << std::endl;
        OSTREL_THROW(1237, text.str());
    }
    const json::Value* size = json::member(document, "device_batch_size");
    if (!size || !size->IsInt()) return std::nullopt;
    return size->GetInt();
}

}  // namespace ostrelrt::client
