// Weight buffers of one runlist partition: the whole-weights buffer filled from the weights
// image, or, without an image, sized for the partition's constants and filled by the loader;
// one sub-buffer per constant; their names in the name maps.

#include <filesystem>
#include <mutex>

#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/tensor_bytes.h"
#include "hwrunner/weights_image.h"

namespace ostrelrt {

uint32_t OstrelHWRunnerImpl::firstConstant(uint32_t partition) const {
    return partition == 0 ? 0 : weightPrefix_.at(partition - 1);
}

uint32_t OstrelHWRunnerImpl::lastConstant(uint32_t partition) const { return weightPrefix_.at(partition); }

void OstrelHWRunnerImpl::allocateWeights(vexa::bo& weights, std::vector<vexa::bo>& weightSubs, uint32_t partition) {
    // The caller locked it; it is released on every way out.
    std::unique_lock<std::mutex> own(partitionMutexes_.at(partition), std::adopt_lock);
    if (!deviceContext_) OSTREL_THROW(1003, "No VEXA device context: weight buffers cannot be allocated!");

    WeightsImage image =
        WeightsImage::find(weightsPath_, (std::filesystem::path(partitionDir_) / "wts32.txt").string());
    const uint32_t constants = clusterParams_->numWeightsExtend();
    const uint32_t first = firstConstant(partition);
    const uint32_t last = lastConstant(partition);
    if (first > last || last > constants || weightSubs.size() < last)
        OSTREL_THROW(1012, "Weight constants " + std::to_string(first) + " to " + std::to_string(last) +
                               " of partition " + std::to_string(partition) + " do not exist (" +
                               std::to_string(constants) + " constants)!");
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (uint32_t c = first; c < last; ++c) {
        sizes.push_back(tensorBytes(clusterParams_->weightsExtendEntry(c)));
        total = checkedAdd(total, sizes.back(), "weights buffer size");
    }
    // The image holds every partition's constants in order: this partition's start after the
    // earlier partitions' ones.
    uint64_t imageOffset = 0;
    if (!image.empty())
        for (uint32_t c = 0; c < first; ++c)
            imageOffset =
                checkedAdd(imageOffset, tensorBytes(clusterParams_->weightsExtendEntry(c)), "weights buffer size");

    const bool backendChosen = useVardoBackend_ || useTorkBackend_;
    if (image.empty()) {
        if (constants == 0) return;
        if (backendChosen) weights = vexa::ext::bo(deviceContext_->device, total);
    } else {
        const uint64_t imageBytes = image.bytes();
        if (backendChosen) weights = vexa::ext::bo(deviceContext_->device, imageBytes);
        // Read once, straight into the buffer's host memory, and synchronised at the image's own
        // length: a runtime that rounds buffer sizes up must not read past it.
        image.copyTo(weights.map());
        weights.sync(VEX_BO_SYNC_BO_TO_DEVICE, imageBytes, 0);
        const std::vector<uint64_t>& offsets = clusterParams_->weightLayerOffsets();
        const std::vector<std::string>& names = clusterParams_->weightLayerNames();
        for (std::size_t w = 0; w < offsets.size(); ++w) {
            if (offsets[w] > image.words())
                OSTREL_THROW(1031, "Weight layer " + names[w] + " at word " + std::to_string(offsets[w]) +
                                       " lies outside the weights image of " + std::to_string(image.words()) +
                                       " words!");
        }
        if (checkedAdd(imageOffset, total, "weights buffer size") > imageBytes)
            OSTREL_THROW(1036, "The weight constants of partition " + std::to_string(partition) + " need " +
                                   std::to_string(imageOffset + total) + " bytes, the weights image holds " +
                                   std::to_string(imageBytes) + "!");
        std::lock_guard<std::mutex> maps(nameMapsMutex_);
        for (std::size_t w = 0; w < offsets.size(); ++w)
            for (auto& addresses : addressMaps_) addresses[names[w]] = weights.address() + 4 * offsets[w];
        for (auto& buffers : boMaps_) buffers["coalesed_weights"] = weights;
    }

    {
        std::vector<vexa::bo> subs;
        uint64_t offset = imageOffset;
        for (uint64_t size : sizes) {
            subs.emplace_back(weights, size, offset);
            offset += size;
        }
        // Another partition's thread may be binding from the vector.
        std::lock_guard<std::mutex> maps(nameMapsMutex_);
        for (uint32_t c = first; c < last; ++c) weightSubs[c] = subs[c - first];
    }

    if (image.empty()) {
        // Partition p - 1's thread holds its mutex until its weights are in place.
        std::unique_lock<std::mutex> previous;
        if (partition > 0) previous = std::unique_lock<std::mutex>(partitionMutexes_.at(partition - 1));
        loadSubgraphWeights(weightSubs, weights, partition);
        own.unlock();
        if (previous) previous.unlock();
    }
    if (own) own.unlock();

    std::lock_guard<std::mutex> maps(nameMapsMutex_);
    for (uint32_t c = first; c < last; ++c) {
        const std::string name = tensorName(clusterParams_->weightsExtendEntry(c));
        for (auto& addresses : addressMaps_) addresses[name] = weightSubs[c].address();
    }
}

}  // namespace ostrelrt
