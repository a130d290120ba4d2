// Activation and spill buffers: per buffer set one input and one output parent cut into one
// sub-buffer per tensor, the spill buffers all sets share, the name maps the back end binds
// from, and the lookup of "connectivity" buffer names.

#include <algorithm>
#include <string>

#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/spill_owners.h"
#include "hwrunner/tensor_bytes.h"

namespace ostrelrt {
namespace {

// An empty `part` is found in every text, so an empty tensor name would match whichever entry
// comes first.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The entries of "external_buffers", in member order; none when it is null.
template <class Visit>
void forEachExternalBuffer(const json::Value& externalBuffers, Visit visit) {
    if (!externalBuffers.IsObject()) return;
    for (const auto& member : externalBuffers.GetObject()) {
        // An entry without a string "name" names nothing.
        const std::optional<std::string> name = json::stringMember(member.value, "name");
        // The visitor steers the walk: true moves on to the next entry, false ends it. A member
        // without a usable name is passed over without ending it.
        if (name && !visit(*name, member.value)) return;
    }
}

// The first external entry whose "name" contains `tensor`, or null.
const json::Value* matchingExternalBuffer(const json::Value& externalBuffers, const std::string& tensor) {
    // The result points into `externalBuffers` itself, so it is valid only while that JSON value
    // stays alive and unchanged.
    const json::Value* found = nullptr;
    forEachExternalBuffer(externalBuffers, [&](const std::string& name, const json::Value& entry) {
        if (!contains(name, tensor)) return true;
        found = &entry;
        return false;
    });
    return found;
}

// A missing size reads as 0, which the input and output loops take as "not given" and replace with
// the metadata size.
uint64_t sizeInBytes(const json::Value& entry) { return json::uint64Member(entry, "size_in_bytes").value_or(0); }

// The two parts serve different steps: `parentBytes` sizes the allocation, while `bytes` decides
// where cutSubBuffers places each tensor.
struct TensorSizes {
    std::vector<uint64_t> bytes;  // per tensor, from the metadata
    uint64_t parentBytes = 0;     // the parent buffer
};

// The parent is twice the sum of the sizes, which external entries may replace; it never gets
// smaller than the sub-buffers it is cut into (twice each tensor's metadata size).
TensorSizes tensorSizes(const std::vector<uint64_t>& bytes, const std::vector<uint64_t>& sizes) {
    TensorSizes result;
    result.bytes = bytes;
    uint64_t total = 0;
    uint64_t subBuffers = 0;
    // `sizes` must have an element for each one in `bytes`, since both are read with the same
    // index.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        total = checkedAdd(total, sizes[i], "device buffer size");
        subBuffers = checkedAdd(subBuffers, checkedMul(2, bytes[i], "device buffer size"), "device buffer size");
    }
    // With bytes {100, 50} and sizes {120, 50} the parent gets max(2 * 170, 300) = 340. With sizes
    // {10, 50} the doubled total is only 120, so the 300 bytes of sub-buffers win.
    result.parentBytes = std::max(checkedMul(2, total, "device buffer size"), subBuffers);
    return result;
}

// Places the tensors back to back in index order, each twice its metadata size: bytes {100, 50}
// give 200 bytes at offset 0 and 100 bytes at offset 200. `subs` must already have an element per
// tensor, as at() throws otherwise. The doubling is unchecked here because tensorSizes has put the
// same products through checkedMul.
void cutSubBuffers(const vexa::bo& parent, const std::vector<uint64_t>& bytes, std::vector<vexa::bo>& subs) {
    uint64_t offset = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        subs.at(i) = vexa::bo(parent, 2 * bytes[i], offset);
        offset += 2 * bytes[i];
    }
}

}  // namespace

void OstrelHWRunnerImpl::allocateBuffers(std::vector<vexa::bo>& spills, std::vector<vexa::bo>& inputParents,
                                         std::vector<std::vector<vexa::bo>>& inputSubs,
                                         std::vector<vexa::bo>& outputParents,
                                         std::vector<std::vector<vexa::bo>>& outputSubs) {
    if (!deviceContext_) OSTREL_THROW(1105, "No VEXA device context: device buffers cannot be allocated!");
    // With neither back end selected nothing is allocated below, and the buffers already in the
    // vectors are cut and mapped as they are.
    const bool backendChosen = useVardoBackend_ || useTorkBackend_;
    const std::vector<std::string>& spillNames = clusterParams_->spillNames();

    if (!spillNames.empty()) {
        const std::vector<std::size_t> owners = spillBufferOwners(*clusterParams_, spills.size());
        // Counts the spill buffers reached so far, so the one in use for the current layer is
        // `taken - 1`.
        std::size_t taken = 0;
        for (std::size_t i = 0; i < spillNames.size(); ++i) {
            const std::string& name = spillNames[i];
            // A layer that owns a buffer opens the next one, and the layers after it share that
            // buffer until the next owner. With owners {0, 2}, layers 0 and 1 map into spills[0]
            // and layer 2 onwards into spills[1].
            if (taken < owners.size() && owners[taken] == i) {
                uint64_t size = clusterParams_->spillSize(i);
                // The external entries are consulted only when the metadata gives the owning layer
                // no size. This is also the only place in this function that records coalesced
                // offsets.
                if (size == 0) {
                    forEachExternalBuffer(externalBuffers_, [&](const std::string& entryName,
                                                                const json::Value& entry) {
                        if (!contains(entryName, "spills")) return true;
                        // The walk doesn't stop at a match, so among several "spills" entries the
                        // last one sets the size, while the offsets of all of them are gathered.
                        size = sizeInBytes(entry);
                        if (const json::Value* coalesced = json::arrayMember(entry, "coalesed_buffers")) {
                            for (const json::Value& element : coalesced->GetArray()) {
                                const std::optional<std::string> coalescedName = json::stringMember(element, "name");
                                if (!coalescedName) continue;
                                coalescedOffsets_[*coalescedName] =
                                    json::uint64Member(element, "offset_in_bytes").value_or(0);
                            }
                        }
                        return true;
                    });
                }
                // A spill buffer that is already set is kept, because the spills are shared and
                // not allocated per buffer set.
                if (backendChosen && !spills[taken]) spills[taken] = vexa::ext::bo(deviceContext_->device, size);
                ++taken;
            }
            if (taken == 0) continue;  // no spill buffer to map the layer to
            const vexa::bo& spill = spills[taken - 1];
            // A layer without a recorded offset gets 0 from operator[], which puts it at the start
            // of its spill buffer.
            const uint64_t offset = coalescedOffsets_[name];
            // The offset comes from external_buffer_id.json and must lie in the buffer it indexes.
            if (offset > spill.size())
                OSTREL_THROW(1118, "Spill layer " + name + " at offset " + std::to_string(offset) +
                                       " lies outside its spill buffer of " + std::to_string(spill.size()) + " bytes!");
            // Every buffer set receives the same spill address; only the input and output
            // addresses differ between sets.
            for (auto& addresses : addressMaps_) addresses[name] = spill.address() + offset;
        }
        // Only the first spill buffer is entered as a buffer object here; the layers themselves
        // are entered by address.
        if (!spills.empty())
            for (auto& buffers : boMaps_) buffers["coalesed_spills"] = spills[0];
    }

    const uint32_t numInputs = clusterParams_->numInputs();
    // The sizes start at zero, which still means "no external size" after the lookup below.
    std::vector<uint64_t> inputBytes(numInputs), inputSizes(numInputs);
    std::vector<std::string> inputNames(numInputs);
    for (uint32_t i = 0; i < numInputs; ++i) {
        const TensorDescriptor input = clusterParams_->input(i);
        inputNames[i] = tensorName(input);
        inputBytes[i] = tensorBytes(input);
        // Reset first, so that an input without "extra_padding_before" has offset 0.
        inputOffsets_.at(i) = 0;
        if (const json::Value* entry = matchingExternalBuffer(externalBuffers_, inputNames[i])) {
            inputSizes[i] = sizeInBytes(*entry);
            if (std::optional<uint64_t> padding = json::uint64Member(*entry, "extra_padding_before"))
                inputOffsets_[i] = *padding;
        }
        // Covers both an input without an external entry and an entry without a size.
        if (inputSizes[i] == 0) inputSizes[i] = inputBytes[i];
    }
    const uint32_t numOutputs = clusterParams_->numOutputs();
    std::vector<uint64_t> outputBytes(numOutputs), outputSizes(numOutputs);
    std::vector<std::string> outputNames(numOutputs);
    for (uint32_t o = 0; o < numOutputs; ++o) {
        const TensorDescriptor output = clusterParams_->output(o);
        outputNames[o] = tensorName(output);
        outputBytes[o] = tensorBytes(output);
        if (const json::Value* entry = matchingExternalBuffer(externalBuffers_, outputNames[o]))
            outputSizes[o] = sizeInBytes(*entry);
        if (outputSizes[o] == 0) outputSizes[o] = outputBytes[o];
    }
    // External sizes can enlarge the parent only; the sub-buffers keep following the metadata
    // sizes.
    const TensorSizes in = tensorSizes(inputBytes, inputSizes);
    const TensorSizes out = tensorSizes(outputBytes, outputSizes);

    for (std::size_t s = 0; s < numBufferSets_; ++s) {
        if (backendChosen) {
            inputParents.at(s) = vexa::ext::bo(deviceContext_->device, in.parentBytes);
            outputParents.at(s) = vexa::ext::bo(deviceContext_->device, out.parentBytes);
        }
        // Cutting has to come before the maps are filled, since they take the address and the
        // handle of the new sub-buffers.
        cutSubBuffers(inputParents.at(s), in.bytes, inputSubs.at(s));
        for (uint32_t i = 0; i < numInputs; ++i) {
            addressMaps_.at(s)[inputNames[i]] = inputSubs[s][i].address();
            boMaps_.at(s)[inputNames[i]] = inputSubs[s][i];
        }
        cutSubBuffers(outputParents.at(s), out.bytes, outputSubs.at(s));
        for (uint32_t o = 0; o < numOutputs; ++o) {
            addressMaps_[s][outputNames[o]] = outputSubs[s][o].address();
            boMaps_[s][outputNames[o]] = outputSubs[s][o];
        }
    }
}

vexa::bo OstrelHWRunnerImpl::resolveConnectivityBuffer(std::string name, const std::vector<vexa::bo>& inputs,
                                                       const std::vector<vexa::bo>& outputs,
                                                       const std::vector<vexa::bo>& weights,
                                                       const std::vector<vexa::bo>& spills) const {
    // A name without "ddr_" means buffer 0. Otherwise the number after the first "ddr_" counts, up
    // to its first non-digit: "ifm_ddr_2" gives 2. std::stoi throws when no number follows.
    int index = 0;
    const std::size_t ddr = name.find("ddr_");
    if (ddr != std::string::npos) index = std::stoi(name.substr(ddr + 4));
    // Compared unsigned: a negative index is too large.
    const std::size_t position = static_cast<std::size_t>(static_cast<unsigned>(index));
    // None of the four markers contains another, so the order of these tests matters only for a
    // name that carries two of them.
    if (contains(name, "ifm_ddr")) {
        if (position >= inputs.size())
            OSTREL_THROW(1162, "ERROR!  Connectivity Input Buffer Index above number of input buffers!");
        return inputs[position];
    }
    if (contains(name, "spill_ddr")) {
        if (position >= spills.size())
            OSTREL_THROW(1168, "ERROR!  Connectivity Spill Buffer Index above number of spill buffers!");
        return spills[position];
    }
    if (contains(name, "wts_ext_ddr")) {
        if (position >= weights.size())
            OSTREL_THROW(1174, "ERROR!  Connectivity Weight Buffer Index above number of weight buffers!");
        return weights[position];
    }
    if (contains(name, "ofm_ddr")) {
        if (position >= outputs.size())
            OSTREL_THROW(1180, "ERROR!  Connectivity Output Buffer Index above number of output buffers!");
        return outputs[position];
    }
    // Reached only when no marker matched; a known marker with too large an index has already
    // thrown its own error.
    OSTREL_THROW(1182, "ERROR! Invalid buffer name " + name);
}

}  // namespace ostrelrt
