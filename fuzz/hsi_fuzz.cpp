// ostrelrt-hsi.json, the partition metadata (also the custom graph's metadata), read into
// HWClusterParams and then through every descriptor reader as the run paths read it.
//
// The reader may refuse bad input only with std::runtime_error; a descriptor it stored must
// answer every reader. Layouts built from its formats and shapes may refuse a block size beyond
// an int or a shape beyond 32 bits (std::out_of_range, std::overflow_error), and their map
// look-ups a letter or position the format lacks (std::out_of_range).

#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "runner/hw_cluster_params.h"

namespace {

using ostrel_fuzz::accepting;
using ostrelrt::TensorDescriptor;
using ostrelrt::TensorLayout;

void readLayout(const TensorDescriptor& descriptor, bool cpu) {
    std::optional<TensorLayout> layout;
    if (!accepting<std::out_of_range, std::overflow_error>(
            [&] { layout.emplace(cpu ? ostrelrt::cpuLayout(descriptor) : ostrelrt::hwLayout(descriptor)); }))
        return;
    (void)layout->elementCount();
    (void)layout->batch();
    (void)layout->channels();
    (void)layout->height();
    (void)layout->width();
    const auto shape = layout->shape();
    for (uint32_t i = 0; i <= shape.size(); ++i) {
        accepting<std::out_of_range>([&] { (void)layout->dimExtent(int(i)); });
        accepting<std::out_of_range>([&] { (void)layout->dimOfLetter(layout->letterOfDim(i)); });
    }
    accepting<std::out_of_range>([&] { (void)layout->splitDim(); });
}

void readDescriptor(const TensorDescriptor& descriptor) {
    (void)ostrelrt::cpuDtype(descriptor);
    (void)ostrelrt::hwDtype(descriptor);
    (void)ostrelrt::scaleFactor(descriptor);
    (void)ostrelrt::zeroPoint(descriptor);
    (void)ostrelrt::opName(descriptor);
    for (uint32_t i = 0; i < 3; ++i) (void)ostrelrt::wtsName(descriptor, i);
    readLayout(descriptor, true);
    readLayout(descriptor, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = (ostrel_fuzz::freshScratch() / "ostrelrt-hsi.json").string();
    ostrel_fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    std::optional<ostrelrt::HWClusterParams> params;
    if (!accepting<std::runtime_error>([&] { params.emplace(path, uint8_t(size & 1)); })) return 0;

    // Every stored descriptor was checked, so its readers must not fail.
    accepting<>([&] {
        for (uint32_t i = 0; i < params->numInputs(); ++i) readDescriptor(params->input(i));
        for (uint32_t i = 0; i < params->numOutputs(); ++i) readDescriptor(params->output(i));
        for (uint32_t i = 0; i < params->numWeights(); ++i) readDescriptor(params->weight(i));
        for (uint32_t i = 0; i < params->numWeightsExtend(); ++i) readDescriptor(params->weightsExtendEntry(i));
        for (std::size_t i = 0; i <= params->numSpills(); ++i) (void)params->spillSize(i);
    });
    if (params->spillSizes().size() != params->spillNames().size() ||
        params->spillOffsets().size() != params->spillNames().size() ||
        params->weightLayerOffsets().size() != params->weightLayerNames().size())
        ostrel_fuzz::broken("layer vectors of different lengths");
    return 0;
}
