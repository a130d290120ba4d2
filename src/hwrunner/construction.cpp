// Construction of the runner's device side: options, back end, partition files, device
// context, buffer sets, the allocations of the perf_mem_trade_off mode, kernel arguments and
// runlists.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "backend/external_buffers.h"
#include "backend/tork_vexa.h"
#include "common/regular_file.h"
#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/partition_files.h"
#include "hwrunner/quality_of_service.h"

namespace ostrelrt {
namespace {

// Fixed at construction because a std::mutex can't be moved, so the vector can't grow later.
// Partition numbers index it, which makes 16 the upper bound for any rise of kRunlistPartitions.
constexpr std::size_t kPartitionMutexes = 16;
// The error text in readBufferSetCount spells this limit out, so both change together.
constexpr int kMaxBufferSets = 8;
// The most runlist partitions the low-memory mode splits a buffer set's runs into.
constexpr int kRunlistPartitions = 2;
const char* const kKernelName = "KPX";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The index after the first "ddr_" of a connectivity buffer name, read as the binding reads it
// (a negative one as too large for any buffer).
uint64_t connectivityIndex(const std::string& name) {
    const std::size_t ddr = name.find("ddr_");
    if (ddr == std::string::npos) return 0;
    return static_cast<unsigned>(std::stoi(name.substr(ddr + 4)));
}

}  // namespace

OstrelHWRunnerImpl::OstrelHWRunnerImpl(const HWClusterParams* clusterParams, const std::string& partitionDir,
                                       const std::string& label, const int* partitionIndex,
                                       const std::string& weightsPath, const std::string& deviceName, bool profiling,
                                       const OptionMap* options, const WeightInitialisers* weightInitialisers)
    : clusterParams_(clusterParams),
      partitionDir_(partitionDir),
      subgraphName_(label),
      clusterId_(partitionIndex ? static_cast<uint32_t>(*partitionIndex) : 0),
      weightsPath_(weightsPath),
      partitionMutexes_(kPartitionMutexes) {
    if (options) options_ = *options;
    if (weightInitialisers) weightInitialisers_ = *weightInitialisers;
    subgraphTimer_ = getSubgraphTimer();
    subgraphTimer_->recordContextInit(subgraphName_, clusterId_);
    profiling_ = profiling;
    if (profiling_) profiler_.emplace(*subgraphTimer_);
    if (!clusterParams_) throw std::invalid_argument("OstrelHWRunnerImpl: no partition metadata");
    planInputCounts();

    readBufferSetCount();
    chooseBackend(deviceName);
    std::string containerPath;
    if (!discoverFiles(containerPath)) return;  // a runner without device
    refuseUnboundTorkRuns();
    createDeviceContextAndBackend(containerPath);
    readExternalBuffers();
    checkWeightsImage();
    prepareBufferSets();
    applyPerfMemTradeOff();
    bindKernelArgs(spillBO_, inputBO_, inputSubBO_, outputBO_, outputSubBO_, weightsBO_, weightsSubBO_, false);
    fillRunlists();
    prepareLentSets();
}

// Without the option numBufferSets_ keeps its default of 1; otherwise it ends up in 1 to 8.
// createDeviceContextAndBackend and prepareBufferSets both read it, so this step comes first.
void OstrelHWRunnerImpl::readBufferSetCount() {
    const std::optional<int> count = options::find(options_, options::numOfKeltortThreads);
    if (!count) return;
    if (*count > kMaxBufferSets)
        OSTREL_THROW(90, "Number of KELTO Runtime threads (num_of_keltort_threads) cannot exceed 8!");
    // No set would be queued, and every execute call would wait for ever.
    if (*count < 1) OSTREL_THROW(91, "Number of KELTO Runtime threads (num_of_keltort_threads) must be at least 1!");
    numBufferSets_ = static_cast<uint32_t>(*count);
}

// The match is exact and case-sensitive: "KVL" throws. On return exactly one of the two back end
// flags is set.
void OstrelHWRunnerImpl::chooseBackend(const std::string& deviceName) {
    if (deviceName == "zr2") {
        useTorkBackend_ = true;
    } else if (deviceName == "Marlune" || deviceName == "Kavel" || deviceName == "mrl" || deviceName == "kvl") {
        useVardoBackend_ = true;
    } else {
        // Without a back end nothing could be allocated, bound or run.
        OSTREL_THROW(
            104, "Unsupported device generation '" + deviceName + "', choose from Marlune, Kavel, mrl, kvl or zr2!");
    }
}

bool OstrelHWRunnerImpl::discoverFiles(std::string& containerPath) {
    PartitionFiles files = discoverPartitionFiles(partitionDir_);
    elfFlow_ = files.elfFlow;
    customGraph_ = files.customGraph;
    if (!files.containerOpened) {
        missingContainerPath_ = std::move(files.containerPath);
        return false;
    }
    containerPath = std::move(files.containerPath);
    transactionPaths_ = std::move(files.transactionPaths);
    ctrlPktPath_ = std::move(files.ctrlPktPath);
    ctrlPktPatchPath_ = std::move(files.ctrlPktPatchPath);
    externalBufferJsonPaths_ = std::move(files.externalBufferJsonPaths);
    customOpMetadataPath_ = std::move(files.customOpMetadataPath);
    customGraphConnectivity_ = std::move(files.customGraphConnectivity);
    customOpFlow_ = files.customOpFlow;
    customOpConnectivity_ = std::move(files.customOpConnectivity);
    return true;
}

std::string OstrelHWRunnerImpl::operatorName(std::size_t subgraph) const {
    // Each operator's stream is <parent>/<operator>/0/<stream>.
    if (subgraph >= transactionPaths_.size()) return std::to_string(subgraph);
    return std::filesystem::path(transactionPaths_[subgraph]).parent_path().parent_path().filename().string();
}

void OstrelHWRunnerImpl::refuseUnboundTorkRuns() const {
    // tork_vexa's whole-model binding of transaction binaries only learns argument positions:
    // the runs would execute with no buffers and no instruction stream and report success.
    if (useTorkBackend_ && !elfFlow_ && usesWholeModelBinding())
        OSTREL_THROW(106, "Device generation zr2 cannot bind the transaction binaries of " + partitionDir_ +
                              " without custom-operator connectivity: use ELF instruction streams (VEXA_ELF_FLOW=1)!");
}

// Both back ends are held through a vardo_ai_vexa pointer, so later steps call them alike. Only
// the vardo back end receives the control packet paths.
void OstrelHWRunnerImpl::createDeviceContextAndBackend(const std::string& containerPath) {
    deviceContext_ = getDeviceContext(containerPath, kKernelName, qualityOfService(options_));
    if (!deviceContext_)
        throw std::invalid_argument("VEXA Hardware Context not valid!  Cannot run on VardoAI hardware!");
    const int sets = static_cast<int>(numBufferSets_);
    if (useVardoBackend_) {
        backend_ = std::make_unique<vardo_ai_vexa>(transactionPaths_, ctrlPktPath_, ctrlPktPatchPath_, sets,
                                                   deviceContext_, externalBufferJsonPaths_);
    } else if (useTorkBackend_) {
        backend_ = std::make_unique<tork_vexa>(transactionPaths_, sets, deviceContext_, externalBufferJsonPaths_);
    }
}

void OstrelHWRunnerImpl::readExternalBuffers() {
    if (externalBufferJsonPaths_.empty()) {
        if (useVardoBackend_ || useTorkBackend_) OSTREL_THROW(391, "ERROR!  No external_buffer_id.json found!");
        return;
    }
    const std::string& path = externalBufferJsonPaths_.front();
    std::ifstream in = openRegularFile(path);
    if (!in.is_open()) return;
    externalBuffers_ = parse_external_buffers(in, externalBufferDoc_.GetAllocator());
}

// Sizes every per-set and per-tensor vector, since the allocation code fills entries and does not
// add them. For six spills, spillBO_ gets six entries when the first metadata size is non-zero,
// else one; without spills it stays empty.
void OstrelHWRunnerImpl::prepareBufferSets() {
    const std::size_t sets = numBufferSets_;
    // Each index enters the queue once, which is what keeps two calls off the same set. With three
    // sets the queue starts as 0, 1, 2.
    for (uint32_t s = 0; s < numBufferSets_; ++s) bufferSetQueue_.push(s);
    addressMaps_.resize(sets);
    boMaps_.resize(sets);
    inputBO_.resize(sets);
    inputSubBO_.resize(sets);
    outputBO_.resize(sets);
    outputSubBO_.resize(sets);
    for (std::size_t s = 0; s < sets; ++s) {
        inputSubBO_[s].resize(clusterParams_->numInputs());
        outputSubBO_[s].resize(clusterParams_->numOutputs());
    }
    // New entries are 0, so an input that is given no offset is written at the start of its
    // buffer.
    inputOffsets_.resize(clusterParams_->numInputs());
    weightsSubBO_.resize(clusterParams_->numWeightsExtend());
    // With metadata sizes every layer may own a buffer; otherwise one buffer holds them all.
    if (!clusterParams_->spillSizes().empty() && clusterParams_->spillSize(0) != 0)
        spillBO_.resize(clusterParams_->numSpills());
    else
        spillBO_.resize(clusterParams_->numSpills() > 0 ? 1 : 0);
}

// Decides what is allocated now: "performance", also the default, takes weights and activations,
// "balanced" the weights only, "low mem" nothing. Any other spelling throws.
void OstrelHWRunnerImpl::applyPerfMemTradeOff() {
    const std::string mode = options::valueOr(options_, options::perfMemTradeOff, std::string("performance"));
    if (mode == "low mem") return;
    if (mode != "performance" && mode != "balanced")
        OSTREL_THROW(
            453, "Invalid 'perf_mem_trade_off' mode " + mode + " specified, set from {performance, balanced, low mem}");
    // One partition covers all constants: with 12 of them the prefix is {12}. The entry has to be
    // there before allocateWeights asks for partition 0.
    weightPrefix_.push_back(clusterParams_->numWeightsExtend());
    partitionMutexes_[0].lock();  // allocateWeights releases it
    allocateWeights(weightsBO_, weightsSubBO_, 0);
    weightsPreallocated_ = true;
    // In "balanced" activationsPreallocated_ stays false, so executePreallocated refuses to run
    // and executeBf16 allocates for each call.
    if (mode == "performance") {
        allocateBuffers(spillBO_, inputBO_, inputSubBO_, outputBO_, outputSubBO_);
        activationsPreallocated_ = true;
    }
}

// Preallocated weights need one runlist per set, and numPartitions_ keeps its default of 1. Only
// "low mem" splits the runs, so that weights can be loaded partition by partition.
void OstrelHWRunnerImpl::fillRunlists() {
    const int sets = static_cast<int>(numBufferSets_);
    if (weightsPreallocated_) {
        for (int s = 0; s < sets; ++s) backend_->fill_runlist(s);
        return;
    }
    for (int s = 0; s < sets; ++s) {
        std::vector<uint32_t> sizes = backend_->build_partition_runlists(s, kRunlistPartitions);
        if (s == 0) partitionSizes_ = std::move(sizes);  // every set has the same runs
    }
    // Counts the partitions the back end returned, which need not be the number asked for.
    numPartitions_ = static_cast<int32_t>(partitionSizes_.size());
    computeWeightRanges();
}

void OstrelHWRunnerImpl::computeWeightRanges() {
    const uint32_t constants = clusterParams_->numWeightsExtend();
    if (!customGraph_ || !customGraphConnectivity_.IsArray()) {
        // Only a custom graph says which subgraph uses which constant: elsewhere partition 0
        // loads them all and later partitions none.
        weightPrefix_.assign(partitionSizes_.size(), constants);
        return;
    }
    // A partition owns every constant up to the highest one its operators name that no earlier
    // partition owns: it binds before the next partition has loaded anything, so the constants
    // it names must be its own or an earlier partition's, whatever order the names come in.
    const auto entries = customGraphConnectivity_.GetArray();
    uint32_t end = 0;
    std::size_t next = 0;
    for (uint32_t size : partitionSizes_) {
        for (uint32_t k = 0; k < size && next < entries.Size(); ++k, ++next) {
            const std::optional<std::string> weights =
                json::stringMember(entries[rapidjson::SizeType(next)], "weights");
            if (!weights || !contains(*weights, "wts_ext_ddr")) continue;
            const uint64_t index = connectivityIndex(*weights);
            if (index >= constants)
                OSTREL_THROW(470, "Custom operator " + operatorName(next) + " names weight constant " + *weights +
                                      " in custom_graph_metadata.json, the metadata has " + std::to_string(constants) +
                                      " weight constants!");
            end = std::max(end, static_cast<uint32_t>(index + 1));
        }
        weightPrefix_.push_back(end);
    }
}

}  // namespace ostrelrt
