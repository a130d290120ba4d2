// The weights buffer that external_buffer_id.json describes is read by the device from the
// weights image: an image shorter than that buffer, or none, would hand the device a buffer
// it reads beyond.

#include <filesystem>
#include <string>

#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/tensor_bytes.h"
#include "hwrunner/weights_image.h"

namespace ostrelrt {
namespace {

// The first external entry whose "name" contains `layer`, or null.
const json::Value* entryOfLayer(const json::Value& externalBuffers, const std::string& layer) {
    if (!externalBuffers.IsObject()) return nullptr;
    for (const auto& member : externalBuffers.GetObject()) {
        const std::optional<std::string> name = json::stringMember(member.value, "name");
        if (name && name->find(layer) != std::string::npos) return &member.value;
    }
    return nullptr;
}

}  // namespace

void OstrelHWRunnerImpl::checkWeightsImage() const {
    const std::string textPath = (std::filesystem::path(partitionDir_) / "wts32.txt").string();
    const WeightsImage image = WeightsImage::find(weightsPath_, textPath);
    const std::vector<uint64_t>& offsets = clusterParams_->weightLayerOffsets();
    const std::vector<std::string>& names = clusterParams_->weightLayerNames();
    for (std::size_t w = 0; w < offsets.size() && w < names.size(); ++w) {
        const json::Value* entry = entryOfLayer(externalBuffers_, names[w]);
        const std::optional<uint64_t> size = entry ? json::uint64Member(*entry, "size_in_bytes") : std::nullopt;
        if (!size || *size == 0) continue;
        const std::string described = ", external_buffer_id.json describes the weights buffer " +
                                      *json::stringMember(*entry, "name") + " of " + std::to_string(*size) + " bytes";
        if (image.empty()) {
            // The constants loader fills the buffer instead.
            if (clusterParams_->numWeightsExtend() > 0) return;
            OSTREL_THROW(35, "ERROR: no weights image (" + weightsPath_ + " or " + textPath + ") holds any word" +
                                 described + "!");
        }
        const uint64_t start = checkedMul(4, offsets[w], "weight layer offset");
        if (checkedAdd(start, *size, "weights buffer size") > image.bytes())
            OSTREL_THROW(40, "ERROR: weights image " + image.path() + " holds " + std::to_string(image.bytes()) +
                                 " bytes" + described + " at byte " + std::to_string(start) + "!");
    }
}

}  // namespace ostrelrt
