// The second half of a model instance's construction: one hardware runner per partition.

#include <vexa/vexa.h>

#include <exception>
#include <string>

#include "client/partition_paths.h"
#include "client/private_impl.h"
#include "common/option_keys.h"
#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner.h"

namespace ostrelrt::client {

namespace {
// Runner types that run elsewhere: the instance makes no runner for them.
bool makesNoRunner(const std::string& runnerType) {
    return runnerType == "qxesim" || runnerType == "zeb_mlir" || runnerType == "zeb_be";
}
}  // namespace

// Runs last in construction: it needs the flow flags from discovery and the function maps from
// bindCustomOpEntries, which the runners receive by address or entry by entry.
void PrivateImpl::createRunners(const Discovery& discovery) {
    const ModelFlow flow = modelFlow(customOpFlow_, customGraphFlow_);
    const std::string& label = options_.label.empty() ? options_.modelDir : options_.label;
    // The count stays 1 when discovery found custom-flow metadata, so only partition 0 is visited
    // then.
    for (int i = 0; i < discovery.partitionCount; ++i) {
        // operator[] creates the entry at once, so a partition without a runner still has a null
        // pointer in the map.
        std::shared_ptr<OstrelHWRunner>& runner = runners_[static_cast<uint32_t>(i)];
        const PartitionPaths paths = partitionPaths(options_.modelDir, i, flow);
        // One value serves the whole instance: with sizes 4 and then 8 in two partitions it ends
        // as 8, and a partition without the member changes nothing. The read comes before the
        // runner-type test, so the metadata must open and parse even when no runner is made.
        if (std::optional<int32_t> size = readDeviceBatchSize(paths.metadata))
            deviceBatchSize_ = static_cast<uint32_t>(*size);
        if (makesNoRunner(runnerType_)) continue;
        // Must precede the construction below, which passes layerProfiling_ by value.
        enableLayerTimeline();
        try {
            runner = std::make_shared<OstrelHWRunner>(
                paths.metadata.string(), paths.directory.string(), label, &i, paths.instructionStream.string(),
                paths.weights.string(), options_.deviceName, options_.runnerFlag != 0, layerProfiling_ != 0,
                options_.hostProfiling != 0, &options_.optionMap, &initializeWeightsFns_);
        } catch (const std::exception& e) {
            OSTREL_THROW(1337, std::string("ERROR during OstrelHWRunner creation: ") + e.what());
        }
        if (flow != ModelFlow::PartitionInfo) {
            for (const auto& [name, entry] : preprocessFns_) runner->preprocessOps()[name] = entry;
            for (const auto& [name, entry] : postprocessFns_) runner->postprocessOps()[name] = entry;
        }
    }
}

void PrivateImpl::enableLayerTimeline() {
    if (!modelProfilingEnabled_) return;
    // An absent option leaves the flag as it was; a present one overrides it in either direction.
    if (std::optional<bool> requested = options::find(options_.optionMap, options::tesvikProfiling))
        layerProfiling_ = *requested ? 1 : 0;
    if (!layerProfiling_) return;
    try {
        vexa::ini::set("Debug.ml_timeline", "true");
    } catch (const std::exception&) {
        // The timeline only adds detail to the profile; the model runs without it.
    }
}

}  // namespace ostrelrt::client
