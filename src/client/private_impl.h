#pragma once

// The model instance behind the host's ImplBase. Its constructor works out the model's flow
// from the model directory, binds the model library or the custom-operator libraries,
// registers the instance under its model id for the model library's callbacks, and then
// builds the partition runners.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/custom_ops.h"
#include "client/model_library.h"
#include "client/thread_timers.h"
#include "ostrelrt/client.h"
#include "ostrelrt/options.h"
#include "runner/tensor.h"

namespace ostrelrt {
class OstrelHWRunner;
class OstrelRunner;
}  // namespace ostrelrt

namespace ostrelrt::client {

class PrivateImpl final : public ImplBase {
public:
    // Throws what discovery, binding and runner creation throw; a failed construction leaves
    // the model registry as it found it.
    PrivateImpl(const Options* options, std::size_t optionsSize);
    ~PrivateImpl() override;
    PrivateImpl(const PrivateImpl&) = delete;
    PrivateImpl& operator=(const PrivateImpl&) = delete;

    void runTensors(const std::vector<TensorArg>& inputs, const std::vector<TensorArg>& outputs,
                    const std::vector<TensorArg>& weights) override;
    void runBuffers(const std::vector<BufferArg>& inputs, const std::vector<BufferArg>& outputs) override;
    void runModelNew(const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs) override;
    void runBatched(void* input, const std::vector<uint64_t>& inputShape, void* output,
                    const std::vector<uint64_t>& outputShape) override;
    void* callModelSwapped(void* a, void* b) override;
    void* callModel(void* input) override;
    std::vector<std::vector<uint64_t>> outputShapes() override;
    void startTimer(std::string label) override;
    void stopTimer() override;
    void enableLayerProfiling() override;
    void disableLayerProfiling() override;

    // The model's input shapes from the model library, asked anew at every call.
    std::vector<std::vector<uint64_t>> inputShapes();

    // The model library's callback for one partition.
    void executeRunnerNew(uint32_t partition, void* argBlob);

    // Amends options_ from the configuration JSON that option "config_json" names.
    void loadConfigJson();

    const Options& options() const { return options_; }
    uint64_t modelId() const { return modelId_; }
    ModelFn modelFn() const { return modelFn_; }
    ModelNewFn modelNewFn() const { return modelNewFn_; }
    GetArgsSizeFn getArgsSizeFn() const { return getArgsSizeFn_; }
    const std::vector<GetArgsSizeFn>& partGetArgsSizeFns() const { return partGetArgsSizeFns_; }
    GetArgsFn getArgsFn() const { return getArgsFn_; }
    const std::map<std::string, OpFn>& preprocessFns() const { return preprocessFns_; }
    const std::map<std::string, OpFn>& postprocessFns() const { return postprocessFns_; }
    const std::map<std::string, OpFn>& initializeWeightsFns() const { return initializeWeightsFns_; }
    const std::map<uint32_t, std::shared_ptr<OstrelHWRunner>>& runners() const { return runners_; }
    const std::string& runnerType() const { return runnerType_; }
    bool layerProfiling() const { return layerProfiling_ != 0; }
    bool modelProfilingEnabled() const { return modelProfilingEnabled_ != 0; }
    bool customOpFlow() const { return customOpFlow_ != 0; }
    bool customGraphFlow() const { return customGraphFlow_ != 0; }
    bool noFailsafe() const { return noFailsafe_ != 0; }
    uint32_t deviceBatchSize() const { return deviceBatchSize_; }
    // The per-thread host profiling timers; the run operations time "QXE Inference" here.
    ThreadTimers& timers() { return timers_; }

private:
    // What discovery leaves to the later construction steps.
    struct Discovery {
        std::string modelName;  // empty outside the partition-info flow
        int32_t partitionCount = 1;
        std::string modelLibraryPath;
        CustomOpPlan customOps;
    };

    void takeOptions(const Options* options, std::size_t optionsSize);
    Discovery discoverModel();
    void readPartitionInfoFlow(Discovery& discovery);
    void planCustomOperators(Discovery& discovery);
    void assignModelId(const Discovery& discovery);
    void bindCustomOpEntries(const Discovery& discovery);
    void createRunners(const Discovery& discovery);
    // Layer profiling of a model compiled with profiling: option "tesvik_profiling" decides,
    // and the device runtime's layer timeline is switched on for it.
    void enableLayerTimeline();

    // The runner of `partition`, or null when there is none.
    OstrelRunner* runnerOf(uint32_t partition) const;
    // Runner 0; std::runtime_error when the instance has none.
    OstrelRunner& firstRunner() const;
    // The timers that time "QXE Inference", or null with host profiling off.
    ThreadTimers* inferenceTimers();
    // runTensors in the custom-operator flows, and in the partition-info flow.
    void runWithCustomOps(std::vector<Tensor> inputs, std::vector<Tensor> outputs, std::vector<TensorArg> weights);
    void runDeviceBatches(std::vector<Tensor> inputs, std::vector<Tensor> outputs);

    Options options_;
    uint64_t modelId_ = 0;
    ModelFn modelFn_ = nullptr;
    ModelNewFn modelNewFn_ = nullptr;
    GetArgsSizeFn getArgsSizeFn_ = nullptr;
    std::vector<GetArgsSizeFn> partGetArgsSizeFns_;
    GetArgsFn getArgsFn_ = nullptr;
    std::map<std::string, OpFn> preprocessFns_;
    std::map<std::string, OpFn> postprocessFns_;
    std::map<std::string, OpFn> initializeWeightsFns_;
    // Declared after everything whose address a runner keeps, so runners go first.
    std::map<uint32_t, std::shared_ptr<OstrelHWRunner>> runners_;
    ThreadTimers timers_;
    std::string runnerType_ = "hw";
    uint8_t layerProfiling_ = 0;
    uint8_t modelProfilingEnabled_ = 0;
    uint8_t customOpFlow_ = 0;
    uint8_t customGraphFlow_ = 0;
    uint8_t noFailsafe_ = 0;
    uint32_t deviceBatchSize_ = 1;
    std::vector<std::string> configKeys_ = {"num_of_keltort_threads", "bfloat16_conversion_mode", "perf_mem_trade_off",
                                            "zeb_python_runtime_cfg"};
};

}  // namespace ostrelrt::client
