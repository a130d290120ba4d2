#include <cstring>
#include <string>
#include <vector>

#include "common/throw.h"
#include "runner/copy_region_convert.h"
#include "runner/hw_output_crops.h"
#include "runner/ostrel_runner.h"
#include "runner/pad_to_shape.h"
#include "runner/run_checks.h"
#include "runner/run_plans.h"
#include "runner/staged_views.h"
#include "runner/staging_arena.h"
#include "runner/unpad_in_place.h"

// 8-bit tensors in CPU layouts: no value is converted, bytes are only padded, re-laid and
// cropped. Planned when the runner was built, as the float path is, so that nothing is staged
// or run for a call that cannot succeed.

namespace ostrelrt {

namespace {

uint32_t blockOf(const std::string& format) { return format == "HCWNC8" ? 8 : 4; }

NchwSizes sizesOf(const TensorLayout& layout) {
    return {layout.batch(), layout.channels(), layout.height(), layout.width()};
}

// The region of `src` (of `srcShape`) inside the CPU shape, byte for byte.
void copyRegion(int8_t* src, const std::vector<uint32_t>& srcShape, int8_t* dst,
                const std::vector<uint32_t>& cpuShape) {
    const TensorVariant from = makeView(src, srcShape);
    TensorVariant to = makeView(dst, cpuShape);
    // One index per source dimension, starting at the origin. Both shapes need the same rank,
    // which the Relayout and Region plans establish beforehand. The scale of 1 and zero point of 0
    // leave the values unchanged.
    std::vector<uint32_t> index(srcShape.size(), 0);
    copyRegionConvert(from, to, srcShape, cpuShape, index, 0, 1.0f, 0);
}

void finishOutput(const Int8OutputPlan& p, int8_t* dst, const StagingMemory& arena) {
    if (p.d->cpu.elementCount() == 0) return;  // nothing to write, and the caller may hold no buffer
    int8_t* staged = arena.at<int8_t>(p.staged);
    const NchwSizes c = sizesOf(p.d->cpu), h = sizesOf(p.d->hw);
    switch (p.how) {
        case Int8OutputCase::UnpadNhwc: {
            // The staging is this call's own, so it is compacted where it lies.
            const auto u = [](uint64_t v) { return static_cast<uint32_t>(v); };
            unpadInPlace({u(c.n), u(c.h), u(c.w), u(c.c)}, {u(h.h * h.w * h.c), u(h.w * h.c), u(h.c), 1},
                         reinterpret_cast<uint8_t*>(staged));
            std::memcpy(dst, staged, p.d->cpu.elementCount());
            return;
        }
        case Int8OutputCase::NhwcToNchw:
            return forEachNhwcElement(c, h, [&](uint64_t d, uint64_t s) { dst[d] = staged[s]; });
        case Int8OutputCase::BlockedCrop:
            return forEachBlockedElement(c, h, blockOf(p.d->hw.format()),
                                         [&](uint64_t d, uint64_t s) { dst[d] = staged[s]; });
        case Int8OutputCase::Relayout: {
            const OutputRelayoutPlan& r = *p.relayout;
            int8_t* converted = arena.at<int8_t>(p.converted);
            runGather(r.gather, reinterpret_cast<const uint8_t*>(staged), reinterpret_cast<uint8_t*>(converted));
            return copyRegion(converted, r.convertedShape, dst, p.cpuShape);
        }
        case Int8OutputCase::Region:
            return copyRegion(staged, p.hwShape, dst, p.cpuShape);
    }
}

}  // namespace

void OstrelRunner::runQuantized(const std::vector<Int8View>& inputs, const std::vector<Int8View>& outputs) {
    const HWClusterParams& params = *hwClusterParams_;
    if (inputs.size() != params.numInputs())
        OSTREL_THROW(463, "    Received " + std::to_string(inputs.size()) + " inputs, expected " +
                              std::to_string(params.numInputs()));
    if (outputs.size() != params.numOutputs())
        OSTREL_THROW(468, "    Received " + std::to_string(outputs.size()) + " outputs, expected " +
                              std::to_string(params.numOutputs()));

    const RunPlans& plans = *runPlans_;
    checkCallerTensorsAgainst(plans, inputs, outputs);
    const auto& path = plans.int8Path;
    for (const auto& p : path.inputs) p.get();
    for (const auto& p : path.outputs) p.get();

    const StagingPool::Lease lease = staging_->lend(path.stagingBytes);
    const StagingMemory& arena = lease.memory();
    StagingBlock& block = lease.block();
    std::vector<Int8View>& inViews = block.int8Inputs;
    std::vector<Int8View>& outViews = block.int8Outputs;
    if (!matchesInt8Path(block, path)) buildInt8Views(block, path);

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Int8InputPlan& p = path.inputs[i].get();
        int8_t* caller = bufferOf(inputs[i]);
        if (p.layout.identity) {
            pointView(inViews[i], caller);
            continue;
        }
        auto* staged = arena.at<uint8_t>(p.staged);
        const auto* src = reinterpret_cast<const uint8_t*>(caller);
        if (p.layout.padRows) {
            padToShape(src, staged, p.layout.paddedShape, p.layout.region);
        } else {
            runGather(p.layout.gather, src, staged);
        }
        pointView(inViews[i], reinterpret_cast<int8_t*>(staged));
    }
    for (std::size_t j = 0; j < outputs.size(); ++j)
        pointView(outViews[j], arena.at<int8_t>(path.outputs[j].get().staged));

    executeInt8(inViews, outViews);

    for (std::size_t j = 0; j < outputs.size(); ++j) finishOutput(path.outputs[j].get(), bufferOf(outputs[j]), arena);
}

}  // namespace ostrelrt
