#pragma once

// The hardware runner of one model partition: the runner base converts the caller's tensors,
// and every execute operation is forwarded unchanged to the implementation, which owns the
// device side of the partition (device buffers, weights, back end, buffer sets).

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner/ostrel_runner.h"
#include "runner/tensor.h"

namespace ostrelrt {

class OstrelHWRunnerImpl;

class OstrelHWRunner : public OstrelRunner {
public:
    // hsiPath: the partition's ostrelrt-hsi.json (custom_graph_metadata.json in the custom-graph
    // flow); partitionDir: the directory scanned for the partition's files; label: names the
    // runner in messages, profiling records and the weights cache; partitionIndex: read once;
    // instructionStreamPath and unusedFlag: accepted and not used (the streams are found by
    // scanning partitionDir); weightsPath: wts32.bin; deviceName: "Marlune", "Kavel", "mrl",
    // "kvl" or "zr2"; layerProfiling: the base's default PLC output mode; hostProfiling: the
    // teardown writes the subgraph timer file; options and weightInitialisers (either may be
    // null): copied, not kept.
    //
    // Throws what the runner base and the implementation's construction throw; no runner
    // results then.
    OstrelHWRunner(const std::string& hsiPath, const std::string& partitionDir, const std::string& label,
                   const int* partitionIndex, const std::string& instructionStreamPath, const std::string& weightsPath,
                   const std::string& deviceName, bool unusedFlag, bool layerProfiling, bool hostProfiling,
                   const std::map<std::string, std::any>* options,
                   const std::map<std::string, OpFn>* weightInitialisers);
    ~OstrelHWRunner() override;

    void executeBf16(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs,
                     std::vector<Bf16View>& extra) override;
    void executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) override;
    void executeBf16Preallocated(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs) override;
    void executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs) override;
    void executeInt8ToBf16(std::vector<Int8View>& inputs, std::vector<Bf16View>& outputs) override;
    // Null for a runner whose device configuration container did not open.
    DeviceContext* deviceContext() override;
    BufferSetLoan lendBufferSet() override;

private:
    std::shared_ptr<OstrelHWRunnerImpl> impl_;
};

}  // namespace ostrelrt
