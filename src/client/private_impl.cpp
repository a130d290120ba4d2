#include "client/private_impl.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

#include "client/config_json.h"
#include "client/cpu_model_path.h"
#include "client/load_symbol.h"
#include "client/merge_options.h"
#include "client/model_id.h"
#include "client/model_library_runs.h"
#include "client/model_registry.h"
#include "client/options_size.h"
#include "client/partition_info.h"
#include "client/partition_paths.h"
#include "common/option_keys.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace fs = std::filesystem;

// The order matters: discovery needs options_.modelDir, the id needs the library path and model
// name from discovery, and the claim needs the final id. The claim withdraws the registration if a
// later step throws, and keep() is reached only once all runners exist.
PrivateImpl::PrivateImpl(const Options* options, std::size_t optionsSize) {
    takeOptions(options, optionsSize);
    const Discovery discovery = discoverModel();
    assignModelId(discovery);
    // From here on a failure must not leave this instance reachable from the registry.
    RegistryClaim claim(modelId_, this);
    bindCustomOpEntries(discovery);
    createRunners(discovery);
    claim.keep();
}

// Unregistering comes first so that a lookup by model id no longer finds an instance whose runners
// are being destroyed.
PrivateImpl::~PrivateImpl() {
    unregisterInstance(modelId_, this);
    timers_.writeSummaries();
    // Runners go in descending partition order, before the maps whose addresses they hold.
    while (!runners_.empty()) runners_.erase(std::prev(runners_.end()));
}

// The qualifier is required: the member's name hides the namespace function of the same name, here
// and in the other client:: calls below.
void PrivateImpl::loadConfigJson() { client::loadConfigJson(options_, configKeys_); }

void PrivateImpl::takeOptions(const Options* options, std::size_t optionsSize) {
    const std::string libraryPath = ownLibraryPath();
    // Comes before the null test because it needs only the size and options_, which still holds
    // its defaults here.
    warnOptionsSize(optionsSize, libraryPath, options_);
    if (!options) OSTREL_THROW(__LINE__, "ERROR: no Options given");
    mergeOptions(options_, coveredOptions(*options, optionsSize));
    // Has to follow the merge, since the option naming the JSON file arrives with the caller's
    // options.
    loadConfigJson();
}

PrivateImpl::Discovery PrivateImpl::discoverModel() {
    Discovery discovery;
    const std::string& modelDir = options_.modelDir;
    discovery.modelLibraryPath = modelDir + "/" + modelLibraryName;
    if (openRegularFile(modelDir + "/custom_graph_metadata.json")) {
        customGraphFlow_ = 1;
    } else if (openRegularFile(fs::path(modelDir) / "0" / "custom_op_metadata.json")) {
        customOpFlow_ = 1;
    } else {
        readPartitionInfoFlow(discovery);
    }
    planCustomOperators(discovery);
    return discovery;
}

void PrivateImpl::readPartitionInfoFlow(Discovery& discovery) {
    if (std::optional<bool> noFailsafe = options::find(options_.optionMap, options::noFailsafe))
        noFailsafe_ = *noFailsafe ? 1 : 0;
    const PartitionInfo info = client::readPartitionInfo(fs::path(options_.modelDir) / "partition-info.json");
    if (info.zcompiler) noFailsafe_ = 1;
    discovery.modelName = info.modelName;
    if (info.runnerType) runnerType_ = *info.runnerType;
    discovery.partitionCount = info.partitionCount;
    modelProfilingEnabled_ = info.profilingEnabled ? 1 : 0;
    if (noFailsafe_) return;

    // Every partition needs its metadata later on; the first missing one fails here already.
    const auto metadataPresent = [&](int32_t i) {
        requirePartitionMetadata(partitionPaths(options_.modelDir, i, ModelFlow::PartitionInfo).metadata);
    };
    ModelLibraryEntries entries =
        bindModelLibrary(discovery.modelLibraryPath, info.modelName, info.partitionCount, metadataPresent);
    modelFn_ = entries.model;
    modelNewFn_ = entries.modelNew;
    getArgsSizeFn_ = entries.getArgsSize;
    partGetArgsSizeFns_ = std::move(entries.partGetArgsSize);
    getArgsFn_ = entries.getArgs;
}

void PrivateImpl::planCustomOperators(Discovery& discovery) {
    if (customGraphFlow_) {
        // Sets the operator flag beside the graph flag. bindCustomOpEntries tests only the
        // operator flag, so a graph for which the plan returns false gets no operator functions.
        if (planCustomGraph(options_.modelDir, discovery.customOps)) customOpFlow_ = 1;
    } else if (planCustomOperator(options_.modelDir, discovery.customOps)) {
        customOpFlow_ = 1;
    }
}

void PrivateImpl::assignModelId(const Discovery& discovery) {
    modelId_ = modelIdForTicks(systemTimeTicks());
    // Id 0 replaces the tick-based id when the probe is not found. This must be settled before the
    // registry claim, and the destructor unregisters with the same value.
    if (!modelLibraryHasProbe(discovery.modelLibraryPath, discovery.modelName)) modelId_ = 0;
}

void PrivateImpl::bindCustomOpEntries(const Discovery& discovery) {
    if (!customOpFlow_) return;
    CustomOpEntries entries = resolveCustomOpEntries(discovery.customOps);
    // The maps must be filled before any runner exists: runners keep the address of
    // initializeWeightsFns_, and the other two are copied into them entry by entry.
    preprocessFns_ = std::move(entries.preprocess);
    postprocessFns_ = std::move(entries.postprocess);
    initializeWeightsFns_ = std::move(entries.initializeWeights);
}

// Pairs the host's buffers with the model's own shapes, then continues as an ordinary runModelNew
// call. The shapes are fetched before any argument is built, so a failing query stops the call
// before the model runs.
void PrivateImpl::runBuffers(const std::vector<BufferArg>& inputs, const std::vector<BufferArg>& outputs) {
    const ShapeList modelIn = inputShapes();
    const ShapeList modelOut = outputShapes();
    runModelNew(argsOfBuffers(inputs, modelIn, "input"), argsOfBuffers(outputs, modelOut, "output"));
}
void PrivateImpl::runModelNew(const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs) {
    // The input shapes go in as a callable, so the library is queried only if the helper asks for
    // them.
    runModelNewEntry(modelNewFn_, modelId_, inputs, outputs, [this] { return inputShapes(); });
}
void PrivateImpl::runBatched(void* input, const std::vector<uint64_t>& inputShape, void* output,
                             const std::vector<uint64_t>& outputShape) {
    // The loop reaches callModel and the timers through the host interface.
    client::runBatched(static_cast<ImplBase&>(*this), modelFn_, input, inputShape, output, outputShape);
}
void* PrivateImpl::callModelSwapped(void* a, void* b) { return client::callModelSwapped(modelFn_, a, b); }
void* PrivateImpl::callModel(void* input) { return client::callModel(modelFn_, input); }
std::vector<std::vector<uint64_t>> PrivateImpl::outputShapes() {
    // One query yields both lists and the other half is dropped, so asking for inputs and outputs
    // costs two queries.
    return queryModelShapes(getArgsSizeFn_, getArgsFn_).outputs;
}
std::vector<std::vector<uint64_t>> PrivateImpl::inputShapes() {
    return queryModelShapes(getArgsSizeFn_, getArgsFn_).inputs;
}
void PrivateImpl::startTimer(std::string label) { timers_.start(std::move(label)); }
void PrivateImpl::stopTimer() { timers_.stop(); }
void PrivateImpl::enableLayerProfiling() {
    // Without compiled-in profiling the flag is left alone and the caller gets only the warning.
    if (modelProfilingEnabled_) {
        layerProfiling_ = 1;
        return;
    }
    std::cout << "WARNING: Model is not compiled with Tesvik Profiling enabled. Layer by layer profiling cannot be "
                 "generated"
              << std::endl;
}
// Runners keep the flag they were built with; only runners built afterwards see a change.
void PrivateImpl::disableLayerProfiling() { layerProfiling_ = 0; }

}  // namespace ostrelrt::client
