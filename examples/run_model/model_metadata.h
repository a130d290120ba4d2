#pragma once

// What a host learns of a model directory from its files alone: the flow, the model's name,
// and the CPU shape and type of every tensor that a direct run takes and gives back.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_host {

enum class ModelFlow { PartitionInfo, CustomOperator, CustomGraph };

struct TensorSpec {
    std::string name;
    std::string dtype;            // "cpu_dtype": "fp32", "bf16" or "int8"
    std::vector<uint64_t> shape;  // "cpu_shape", outermost first
    uint64_t elementCount() const;
};

struct ModelMetadata {
    ModelFlow flow = ModelFlow::PartitionInfo;
    std::string modelName;                 // "modelname" of partition-info.json; empty in the custom flows
    uint32_t partitions = 1;               // "num_qxe_partitions"
    bool hasModelLibrary = false;          // the model library is bound and can be called
    std::string metadataPath;              // the file the tensors below come from
    std::vector<TensorSpec> inputs;        // of partition 0: what runTensors takes
    std::vector<TensorSpec> outputs;       // of partition 0: what runTensors gives back
    std::vector<TensorSpec> modelOutputs;  // of the last partition: what the model library gives back
};

// A model directory whose files cannot be read as the runtime reads them; what() says which.
class MetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ModelMetadata readModelMetadata(const std::string& modelDir);

const char* flowName(ModelFlow flow);

// Bytes of one element of a host type name; 0 for a name the runtime does not know.
uint64_t elementBytes(const std::string& dtype);

}  // namespace ostrel_host
