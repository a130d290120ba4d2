#pragma once

// The parsed ostrelrt-hsi.json of one partition: its tensor descriptors (inputs, outputs,
// weights, extended weights), weight-layer and spill-layer offsets and names, and the PLC
// output mode. Built once by the runner base and read-only afterwards, so any number of
// threads may read it.
//
// The reader checks every descriptor and layer it stores; a value of the wrong type counts as
// absent. A file that does not parse, or whose root is not an object, describes a partition
// with no tensors (the model instance has already refused files that do not parse).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "runner/tensor_descriptor.h"

namespace ostrelrt {

class HWClusterParams {
public:
    // Reads `path`. Throws std::invalid_argument ("OstrelRT HSI JSON path <path> not valid!")
    // when it cannot be opened; std::runtime_error ("Invalid runtime json") after naming the
    // missing key and the path on standard error; std::runtime_error ("Invalid input tensor
    // shapes specified in ostrelrt-hsi.json for the model") after printing the sizes on standard
    // output when an input's CPU element count exceeds its hardware one, or either does not fit
    // 32 bits.
    HWClusterParams(const std::string& path, uint8_t defaultPlcOutputMode);

    HWClusterParams(const HWClusterParams&) = delete;
    HWClusterParams& operator=(const HWClusterParams&) = delete;

    uint32_t numInputs() const;
    uint32_t numOutputs() const;
    uint32_t numWeights() const;  // descriptors of the array form of "weights"
    uint32_t numSpills() const { return static_cast<uint32_t>(spillNames_.size()); }

    // Descriptor `index`; std::out_of_range past the matching count.
    TensorDescriptor input(uint32_t index) const;
    TensorDescriptor output(uint32_t index) const;
    TensorDescriptor weight(uint32_t index) const;
    TensorDescriptor weightsExtendEntry(uint32_t index) const;
    uint32_t numWeightsExtend() const;

    // "size" of spill layer `index`; 0 when the layer has none or the index is past the layers.
    uint64_t spillSize(std::size_t index) const;

    const std::vector<uint64_t>& weightLayerOffsets() const { return weightLayerOffsets_; }
    const std::vector<std::string>& weightLayerNames() const { return weightLayerNames_; }
    const std::vector<uint64_t>& spillOffsets() const { return spillOffsets_; }
    // One entry per spill layer, 0 for a layer without "size".
    const std::vector<uint64_t>& spillSizes() const { return spillSizes_; }
    const std::vector<std::string>& spillNames() const { return spillNames_; }
    int32_t plcOutputMode() const { return plcOutputMode_; }

private:
    // The steps of the constructor; `path` names the file in messages.
    void readInputs(const json::Value& root, const std::string& path);
    void readOutputs(const json::Value& root, const std::string& path);
    void readWeights(const json::Value& root, const std::string& path);
    void readWeightsExtend(const json::Value& root, const std::string& path);
    void readSpills(const json::Value& root, const std::string& path);
    void readRuntimeControl(const json::Value& root, uint8_t defaultPlcOutputMode);

    json::Document inputs_;
    json::Document outputs_;
    json::Document weights_;
    json::Document weightsExtend_;
    std::vector<uint64_t> weightLayerOffsets_;
    std::vector<std::string> weightLayerNames_;
    std::vector<uint64_t> spillOffsets_;
    std::vector<uint64_t> spillSizes_;
    std::vector<std::string> spillNames_;
    int32_t plcOutputMode_ = 0;
};

}  // namespace ostrelrt
