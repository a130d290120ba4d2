// Which buffers go to which run: the whole-model binding, or per run from the "connectivity"
// of the custom-operator metadata.

#include "hwrunner/ostrel_hw_runner_impl.h"

namespace ostrelrt {
namespace {

// The buffers of one run, resolved from one connectivity entry.
struct RunBuffers {
    vexa::bo input;
    vexa::bo weights;  // empty when the entry names none
    vexa::bo output;
};

}  // namespace

bool OstrelHWRunnerImpl::usesWholeModelBinding() const {
    const bool customOpEntries = customOpFlow_ && customOpConnectivity_.IsArray() && !customOpConnectivity_.Empty();
    return !customGraph_ && !customOpEntries;
}

void OstrelHWRunnerImpl::bindKernelArgs(std::vector<vexa::bo>& spills, std::vector<vexa::bo>& inputParents,
                                        std::vector<std::vector<vexa::bo>>& inputSubs,
                                        std::vector<vexa::bo>& outputParents,
                                        std::vector<std::vector<vexa::bo>>& outputSubs, vexa::bo& weights,
                                        std::vector<vexa::bo>& weightSubs, bool rebind) {
    if (!useVardoBackend_ && !useTorkBackend_) return;
    if (usesWholeModelBinding()) {
        backend_->bind_model_args(addressMaps_, boMaps_, weights, inputParents, outputParents, spills);
        return;
    }

    // Names resolve in the order "inputs", "weights", "outputs"; discovery checked the types.
    const auto resolve = [&](const json::Value& entry, std::size_t set) {
        RunBuffers buffers;
        const std::vector<vexa::bo>& inputs = inputSubs.at(set);
        const std::vector<vexa::bo>& outputs = outputSubs.at(set);
        buffers.input = resolveConnectivityBuffer(json::asString(entry["inputs"]), inputs, outputs, weightSubs, spills);
        if (const std::optional<std::string> name = json::stringMember(entry, "weights"))
            buffers.weights = resolveConnectivityBuffer(*name, inputs, outputs, weightSubs, spills);
        buffers.output =
            resolveConnectivityBuffer(json::asString(entry["outputs"]), inputs, outputs, weightSubs, spills);
        return buffers;
    };
    const auto bind = [&](RunBuffers& b, vexa::bo& spill, int subgraph, int set) {
        if (rebind)
            backend_->rebind_run_buffers(b.weights, b.input, b.output, spill, subgraph, set);
        else
            backend_->bind_run_args(b.weights, b.input, b.output, spill, subgraph, set);
    };

    if (!customGraph_) {
        const json::Value& entry = customOpConnectivity_[0];
        for (uint32_t s = 0; s < numBufferSets_; ++s) {
            RunBuffers b = resolve(entry, s);
            // The output fills the spill argument too.
            bind(b, b.output, 0, int(s));
        }
        return;
    }
    if (!customGraphConnectivity_.IsArray()) return;
    for (std::size_t g = 0; g < transactionPaths_.size() && g < customGraphConnectivity_.Size(); ++g) {
        const json::Value& entry = customGraphConnectivity_[rapidjson::SizeType(g)];
        for (uint32_t s = 0; s < numBufferSets_; ++s) {
            RunBuffers b = resolve(entry, s);
            vexa::bo noSpill;
            bind(b, noSpill, int(g), int(s));
        }
    }
}

}  // namespace ostrelrt
