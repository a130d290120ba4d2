#include "client/partition_callback.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "runner/tensor_descriptor.h"
#include "runner/tensor_views.h"

namespace ostrelrt::client {

namespace {
template <class T>
TensorView<T> flatView(const ModelArg& arg) {
    // The dimensions collapse into one count: a shape of {2, 3, 4} becomes a flat view of 24
    // elements.
    const std::array<std::size_t, 1> shape{static_cast<std::size_t>(blobElementCount(arg.shape))};
    return makeView(static_cast<T*>(arg.data), shape);
}

template <class T>
std::vector<TensorView<T>> flatViews(const std::vector<ModelArg>& args) {
    std::vector<TensorView<T>> views;
    views.reserve(args.size());
    for (const ModelArg& a : args) views.push_back(flatView<T>(a));
    return views;
}

// The spacing of the two texts ("size" + m against "size " + m) is what callers match.
void checkQuantizedSizes(const RunPlans& plans, const std::vector<ModelArg>& inputs,
                         const std::vector<ModelArg>& outputs) {
    for (uint32_t i = 0; i < inputs.size() && i < plans.inputFacts.size(); ++i) {
        const uint64_t n = blobElementCount(inputs[i].shape);
        const uint64_t m = plans.inputFacts[i].cpuCount.get();
        if (n != m)
            throw std::runtime_error("ERROR: Input tensor " + std::to_string(i) + " size " + std::to_string(n) +
                                     " from the x86 wrapper does not match the size" + std::to_string(m) +
                                     " in ostrelrt-hsi.json");
    }
    for (uint32_t i = 0; i < outputs.size() && i < plans.outputFacts.size(); ++i) {
        const uint64_t n = blobElementCount(outputs[i].shape);
        const uint64_t m = plans.outputFacts[i].cpuCount.get();
        if (n != m)
            throw std::runtime_error("ERROR: Output tensor " + std::to_string(i) + " size " + std::to_string(n) +
                                     " from the x86 wrapper does not match the size " + std::to_string(m) +
                                     " in ostrelrt-hsi.json");
    }
}
}  // namespace

PartitionPath choosePartitionPath(const HWClusterParams& params) {
    // Without an input or an output there is no element 0 to ask for its type, so this test must
    // come first.
    if (params.numInputs() == 0 || params.numOutputs() == 0) return PartitionPath::Quantized;
    // Only the first input and first output decide; the types of later tensors are not consulted.
    const bool floatPath = cpuDtype(params.input(0)) == "fp32" && cpuDtype(params.output(0)) == "fp32";
    return floatPath ? PartitionPath::Float : PartitionPath::Quantized;
}

PartitionPath choosePartitionPath(const RunPlans& plans) {
    if (plans.inputFacts.empty() || plans.outputFacts.empty()) return PartitionPath::Quantized;
    const bool floatPath = plans.inputFacts[0].cpuDtype == "fp32" && plans.outputFacts[0].cpuDtype == "fp32";
    return floatPath ? PartitionPath::Float : PartitionPath::Quantized;
}

uint64_t blobElementCount(const std::vector<uint64_t>& shape) {
    // Zeros are sought first because they must win over saturation and would divide by zero below:
    // {2^32, 2^32, 0} gives 0, not the maximum.
    for (uint64_t d : shape)
        if (d == 0) return 0;
    uint64_t n = 1;
    for (uint64_t d : shape) {
        // Dividing tests for overflow without causing it. For {2^32, 2^32}, n is 2^32 and the
        // quotient 2^32 - 1, so the maximum is returned in place of a product wrapped to 0.
        if (n > std::numeric_limits<uint64_t>::max() / d) return std::numeric_limits<uint64_t>::max();
        n *= d;
    }
    return n;
}

void runPartition(OstrelRunner& runner, const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs,
                  ThreadTimers* timers) {
    const RunPlans& plans = runner.runPlans();
    const PartitionPath path = choosePartitionPath(plans);
    if (timers) timers->start("QXE Inference");
    if (path == PartitionPath::Quantized) {
        checkQuantizedSizes(plans, inputs, outputs);
        runner.runQuantized(flatViews<int8_t>(inputs), flatViews<int8_t>(outputs));
    } else {
        runner.runFloat(flatViews<float>(inputs), flatViews<float>(outputs));
    }
    if (timers) timers->stop();
}

}  // namespace ostrelrt::client
