#pragma once

// The device side of one partition: its device context and back end, the buffer sets (per set
// input and output buffers and name maps), the spill and weight buffers all sets share, the
// weights loading, and the execute operations the hardware runner forwards.
//
// Threads. Any number of threads may call the execute operations at once; each call holds one
// buffer set. In "performance" mode the calls only read the runner, so they run concurrently.
// In "balanced" and "low mem" executeBf16 makes new buffers for every set and rebinds every
// run, so those calls take the runner one at a time. Construction and destruction must not
// overlap any call.

#include <vexa/vexa.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/device_context.h"
#include "backend/vardo_ai_vexa.h"
#include "common/json.h"
#include "common/option_keys.h"
#include "hwrunner/buffer_set_queue.h"
#include "hwrunner/lent_set.h"
#include "hwrunner/subgraph_timer.h"
#include "runner/hw_cluster_params.h"
#include "runner/planned.h"
#include "runner/tensor.h"
#include "runner/tensor_views.h"

namespace ostrelrt {

struct ExecuteCallState;

class OstrelHWRunnerImpl {
    friend class LentSet;

public:
    using OptionMap = options::OptionMap;
    using WeightInitialisers = std::map<std::string, OpFn>;

    // clusterParams: the runner base's metadata, outlives this object. partitionIndex, options
    // and weightInitialisers are read here only (each may be null). Throws what the failing
    // construction step throws; a device configuration container that does not open is no
    // failure but gives a runner without device.
    OstrelHWRunnerImpl(const HWClusterParams* clusterParams, const std::string& partitionDir, const std::string& label,
                       const int* partitionIndex, const std::string& weightsPath, const std::string& deviceName,
                       bool profiling, const OptionMap* options, const WeightInitialisers* weightInitialisers);
    // Writes the DUMP_L3_BUFFERS dumps and, with profiling, the subgraph timer file; never throws.
    ~OstrelHWRunnerImpl();
    OstrelHWRunnerImpl(const OstrelHWRunnerImpl&) = delete;
    OstrelHWRunnerImpl& operator=(const OstrelHWRunnerImpl&) = delete;

    // Activation and spill buffers of every buffer set into the given vectors (sized by the
    // caller), and their names into the runner's name maps.
    void allocateBuffers(std::vector<vexa::bo>& spills, std::vector<vexa::bo>& inputParents,
                         std::vector<std::vector<vexa::bo>>& inputSubs, std::vector<vexa::bo>& outputParents,
                         std::vector<std::vector<vexa::bo>>& outputSubs);
    // The buffer a "connectivity" name ("ifm_ddr", "spill_ddr", "wts_ext_ddr", "ofm_ddr" and the
    // index after the first "ddr_") stands for.
    vexa::bo resolveConnectivityBuffer(std::string name, const std::vector<vexa::bo>& inputs,
                                       const std::vector<vexa::bo>& outputs, const std::vector<vexa::bo>& weights,
                                       const std::vector<vexa::bo>& spills) const;

    // Makes and fills runlist partition `partition`'s whole-weights buffer and the sub-buffers
    // of its constants. The caller holds partitionMutexes_[partition]; it is released before
    // this returns, also by an exception.
    void allocateWeights(vexa::bo& weights, std::vector<vexa::bo>& weightSubs, uint32_t partition);
    // Fills the partition's constants from the wts_preproc.bin cache, or builds them from
    // wts.bin and custom_op_constinfo.json and writes the cache.
    void loadSubgraphWeights(std::vector<vexa::bo>& weightSubs, vexa::bo& weights, uint32_t partition);

    // Hands the buffers to the back end's binding of every run.
    void bindKernelArgs(std::vector<vexa::bo>& spills, std::vector<vexa::bo>& inputParents,
                        std::vector<std::vector<vexa::bo>>& inputSubs, std::vector<vexa::bo>& outputParents,
                        std::vector<std::vector<vexa::bo>>& outputSubs, vexa::bo& weights,
                        std::vector<vexa::bo>& weightSubs, bool rebind);

    // The execute operations (the runner forwards to them unchanged).
    void executeBf16(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs, std::vector<Bf16View>& extra);
    void executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs);
    void executeBf16Preallocated(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs);
    void executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs);
    void executeInt8ToBf16(std::vector<Int8View>& inputs, std::vector<Bf16View>& outputs);

    // A free buffer set for one runFloat call to stage into, waiting while all are in use; an
    // empty loan unless every buffer was preallocated ("performance") or while the runner is
    // being destroyed. The loan's execute is executeMixed's, with the same checks and texts.
    BufferSetLoan lendBufferSet();

    // Runs runlist partition `partition` of buffer set `set` on the call's buffers.
    void executePartition(ExecuteCallState& call, int32_t set, int32_t partition);

    DeviceContext* deviceContext() const { return deviceContext_; }

protected:
    // Construction steps.
    void readBufferSetCount();
    void chooseBackend(const std::string& deviceName);
    // False when the device configuration container did not open.
    bool discoverFiles(std::string& containerPath);
    void refuseUnboundTorkRuns() const;
    void createDeviceContextAndBackend(const std::string& containerPath);
    void readExternalBuffers();
    // Refuses a weights image shorter than the weights buffer external_buffer_id.json describes.
    void checkWeightsImage() const;
    void prepareBufferSets();
    void applyPerfMemTradeOff();
    void fillRunlists();
    void computeWeightRanges();
    // The custom operator of a custom-graph subgraph, for messages.
    std::string operatorName(std::size_t subgraph) const;

    // Neither custom-graph nor custom-operator connectivity: the back end binds every run.
    bool usesWholeModelBinding() const;

    // Execute helpers. The throw-site lines of one execute operation (hwCount 0: no check).
    struct ExecuteLines {
        int flags;
        int inputs;
        int outputs;
        int hwCount;
        int execution;
    };
    template <class In, class Out>
    void executePreallocated(std::vector<In>& inputs, std::vector<Out>& outputs, const ExecuteLines& lines);
    // Steps 5 to 7 on set `s`, which the caller holds; the inputs and outputs that `inPlace`
    // took are already in (or read from) the set's host memory.
    template <class In, class Out>
    void executeOnSet(uint32_t s, std::vector<In>& inputs, std::vector<Out>& outputs, const ExecuteLines& lines,
                      const LentSet* inPlace);
    void executeMixedOnSet(uint32_t s, std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs,
                           const LentSet& inPlace);
    static const ExecuteLines kMixedLines;
    // One LentSet per buffer set, after the buffers exist.
    void prepareLentSets();
    void checkTensorCounts(std::size_t inputs, std::size_t outputs, int inputLine, int outputLine) const;
    // A call that finds no buffers; a runner without device says why it has none.
    std::string notInitialisedMessage() const;
    // The hardware element count of every input, read once from the metadata.
    void planInputCounts();
    void runPartitions(ExecuteCallState& call, int32_t set);
    void partitionThread(ExecuteCallState& call, int32_t set, int32_t partition) noexcept;
    void joinPredecessor(ExecuteCallState& call, int32_t partition);

    // Weight helpers.
    uint32_t firstConstant(uint32_t partition) const;
    uint32_t lastConstant(uint32_t partition) const;

    // Teardown helpers.
    void dumpBuffers() noexcept;

    bool useVardoBackend_ = false;
    bool useTorkBackend_ = false;
    const HWClusterParams* clusterParams_ = nullptr;
    std::string ctrlPktPath_;
    std::string ctrlPktPatchPath_;
    std::string customOpMetadataPath_;
    std::string partitionDir_;
    std::vector<std::string> externalBufferJsonPaths_;
    std::vector<std::string> transactionPaths_;
    DeviceContext* deviceContext_ = nullptr;
    std::unique_ptr<vardo_ai_vexa> backend_;
    std::vector<std::map<std::string, uint64_t>> addressMaps_;
    std::map<std::string, uint64_t> coalescedOffsets_;
    std::vector<std::map<std::string, vexa::bo>> boMaps_;
    uint32_t numBufferSets_ = 1;
    bool customGraph_ = false;
    std::vector<vexa::bo> spillBO_;
    std::vector<vexa::bo> outputBO_;
    std::vector<std::vector<vexa::bo>> outputSubBO_;
    std::vector<vexa::bo> inputBO_;
    vexa::bo weightsBO_;
    std::vector<vexa::bo> weightsSubBO_;
    std::vector<std::vector<vexa::bo>> inputSubBO_;
    std::vector<uint64_t> inputOffsets_;
    std::vector<Planned<uint64_t>> inputHwCounts_;
    std::vector<std::unique_ptr<LentSet>> lentSets_;  // a descriptor's fault is raised by the call that needs it
    BufferSetQueue bufferSetQueue_;
    bool profiling_ = false;
    json::Document customGraphConnectivity_;  // the array, or null
    bool customOpFlow_ = false;
    json::Document customOpConnectivity_;  // the array, or null
    bool elfFlow_ = false;
    std::string subgraphName_;
    OptionMap options_;
    uint32_t clusterId_ = 0;
    SubgraphTimer* subgraphTimer_ = nullptr;
    std::string weightsPath_;
    json::Document externalBufferDoc_;  // owns externalBuffers_
    json::Value externalBuffers_;       // its "external_buffers" object, or null
    bool weightsPreallocated_ = false;
    bool activationsPreallocated_ = false;
    WeightInitialisers weightInitialisers_;
    std::vector<std::mutex> partitionMutexes_;
    int32_t numPartitions_ = 1;
    std::vector<uint32_t> partitionSizes_;
    std::vector<uint32_t> weightPrefix_;
    // Where the device configuration container was looked for, when it did not open.
    std::string missingContainerPath_;

    // Taken for a whole executeBf16 call in "balanced" and "low mem": such a call makes buffers
    // for every set, rewrites the name maps and rebinds every run.
    std::mutex perCallBuffersMutex_;
    // Guards the name maps and the weight sub-buffers of a call while partition threads fill
    // them and bind from them.
    std::mutex nameMapsMutex_;
    // Held with host profiling until the teardown has written the timer file, so that the
    // timer keeps the executions this runner will write.
    std::optional<SubgraphTimer::Profiler> profiler_;
};

}  // namespace ostrelrt
