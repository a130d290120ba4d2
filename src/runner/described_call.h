#pragma once

// The float and 8-bit paths start the same way: read every descriptor once, then check each
// caller tensor against its CPU element count before anything is converted or run.

#include <cstdint>
#include <vector>

#include "runner/hw_cluster_params.h"
#include "runner/relayout_plans.h"
#include "runner/run_checks.h"

namespace ostrelrt {

struct DescribedCall {
    std::vector<DescribedTensor> inputs;
    std::vector<DescribedTensor> outputs;
};

// The caller's view counts must already match the metadata's tensor counts.
template <class View>
DescribedCall describeAndCheckCall(const HWClusterParams& params, const std::vector<View>& inputs,
                                   const std::vector<View>& outputs) {
    DescribedCall call;
    std::vector<CallerTensorCheck> callers;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        call.inputs.push_back(describe(params.input(i)));
        callers.push_back(
            {TensorSide::Input, i, inputs[i].data(), inputs[i].size(), call.inputs[i].cpu.elementCount()});
    }
    for (uint32_t j = 0; j < outputs.size(); ++j) {
        call.outputs.push_back(describe(params.output(j)));
        callers.push_back(
            {TensorSide::Output, j, outputs[j].data(), outputs[j].size(), call.outputs[j].cpu.elementCount()});
    }
    checkCallerTensors(callers);
    return call;
}

}  // namespace ostrelrt
