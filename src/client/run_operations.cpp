// The model instance's runs on its partition runners: the model library's partition callback
// and the host's direct runs.

#include <stdexcept>
#include <string>
#include <vector>

#include "client/device_batches.h"
#include "client/model_arg_blob.h"
#include "client/partition_callback.h"
#include "client/private_impl.h"
#include "client/record_index.h"
#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner.h"

namespace ostrelrt::client {

// Gives null both for a partition without an entry and for an entry holding no runner, so callers
// have to test the result before they use it.
OstrelRunner* PrivateImpl::runnerOf(uint32_t partition) const {
    auto it = runners_.find(partition);
    return it == runners_.end() ? nullptr : it->second.get();
}

// Null stands for profiling switched off; callers test the pointer or hand it on, and timers_ then
// gets no entries from these runs.
ThreadTimers* PrivateImpl::inferenceTimers() { return options_.hostProfiling ? &timers_ : nullptr; }

void PrivateImpl::executeRunnerNew(uint32_t partition, void* argBlob) {
    // Both checks come before the call through the table: with two entries, partition 2 is out of
    // range, and an unbound entry within range would be a call through null.
    if (partition >= partGetArgsSizeFns_.size() || !partGetArgsSizeFns_[partition])
        OSTREL_THROW(__LINE__, "ERROR: the model library's ostrel_part_" + std::to_string(partition) +
                                   "_getArgsSize entry is not bound, cannot continue!");
    std::vector<ModelArg> inputs;
    std::vector<ModelArg> outputs;
    decodeModelArgBlob(argBlob, static_cast<std::size_t>(partGetArgsSizeFns_[partition]()), inputs, outputs);
    OstrelRunner* runner = runnerOf(partition);
    if (!runner)
        throw std::runtime_error("ERROR: HW runner " + std::to_string(partition) +
                                 " not initialized properly, cannot continue!");
    runPartition(*runner, inputs, outputs, inferenceTimers());
}

void PrivateImpl::runTensors(const std::vector<TensorArg>& inputs, const std::vector<TensorArg>& outputs,
                             const std::vector<TensorArg>& weights) {
    // Sorted copies are made here, so the caller's vectors stay untouched. The weights go only to
    // the custom-op path; the device-batch path runs without them.
    std::vector<Tensor> in = tensorsInIndexOrder(inputs, "input");
    std::vector<Tensor> out = tensorsInIndexOrder(outputs, "output");
    if (customOpFlow_ || customGraphFlow_)
        runWithCustomOps(std::move(in), std::move(out), weights);
    else
        runDeviceBatches(std::move(in), std::move(out));
}

OstrelRunner& PrivateImpl::firstRunner() const {
    // Direct runs from the host use partition 0 only, whatever other runners exist.
    OstrelRunner* runner = runnerOf(0);
    if (!runner)
        throw std::runtime_error("ERROR: " + options_.label + " HW runner not initialized properly, cannot continue!");
    return *runner;
}

void PrivateImpl::runWithCustomOps(std::vector<Tensor> inputs, std::vector<Tensor> outputs,
                                   std::vector<TensorArg> weights) {
    OstrelRunner& runner = firstRunner();
    ThreadTimers* timers = inferenceTimers();
    if (timers) timers->start("QXE Inference");
    runner.runWithOps(inputs, outputs, weights);
    if (timers) timers->stop();
}

void PrivateImpl::runDeviceBatches(std::vector<Tensor> inputs, std::vector<Tensor> outputs) {
    // The qualification is needed: inside this member the plain name would find the member itself,
    // which hides the free function of the namespace.
    client::runDeviceBatches(firstRunner(), inputs, outputs, deviceBatchSize_, inferenceTimers());
}

}  // namespace ostrelrt::client
