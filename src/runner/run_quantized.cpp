#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/throw.h"
#include "runner/copy_region_convert.h"
#include "runner/described_call.h"
#include "runner/hw_output_crops.h"
#include "runner/ostrel_runner.h"
#include "runner/pad_to_shape.h"
#include "runner/relayout_plans.h"
#include "runner/run_checks.h"
#include "runner/staging_arena.h"
#include "runner/unpad_in_place.h"

// 8-bit tensors in CPU layouts: no value is converted, bytes are only padded, re-laid and
// cropped. Planned first, as the float path is, so that nothing is staged or run for a call
// that cannot succeed.

namespace ostrelrt {

namespace {

bool isBlockedChannels(const std::string& format) { return format == "HCWNC4" || format == "HCWNC8"; }
uint32_t blockOf(const std::string& format) { return format == "HCWNC8" ? 8 : 4; }

struct InputPlan {
    InputLayoutPlan layout;
    StagingArena::Slot staged = 0;  // unless the layout is the identity: the caller's bytes go as they are
};

enum class OutputCase {
    UnpadNhwc,    // "NHWC" as "NHWC": compacted in place, one block copy
    NhwcToNchw,   // "NHWC" as "NCHW": transposing crop
    BlockedCrop,  // "HCWNC4"/"HCWNC8" as "NCHW"
    Relayout,     // other differing formats: into CPU letter order, then the region copy
    Region,       // equal formats: the CPU region of the staged bytes
};

struct OutputPlan {
    const DescribedTensor& d;
    OutputCase how;
    std::optional<OutputRelayoutPlan> relayout;
    StagingArena::Slot staged = 0;
    StagingArena::Slot converted = 0;
};

NchwSizes sizesOf(const TensorLayout& layout) {
    return {layout.batch(), layout.channels(), layout.height(), layout.width()};
}

OutputPlan planOutput(const DescribedTensor& t, uint32_t index, StagingArena& arena) {
    OutputPlan plan{t, OutputCase::Region, std::nullopt};
    const TensorLayout& cpu = t.cpu;
    const TensorLayout& hw = t.hw;
    const std::string& cf = cpu.format();
    const std::string& hf = hw.format();
    if (cpu.elementCount() > hw.elementCount())
        throwHardwareTooSmall(TensorSide::Output, index, hw.elementCount(), cpu.elementCount());
    const uint64_t nhwcWalk = uint64_t{hw.batch()} * hw.height() * hw.width() * hw.channels();

    if (hf == "NHWC" && cf == "NHWC") {
        plan.how = OutputCase::UnpadNhwc;
        checkCropSizes(cpu, hw, nhwcWalk, hw.channels(), index);
    } else if (hf == "NHWC" && cf == "NCHW") {
        plan.how = OutputCase::NhwcToNchw;
        checkCropSizes(cpu, hw, nhwcWalk, hw.channels(), index);
    } else if (cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = OutputCase::BlockedCrop;
        const uint32_t blk = blockOf(hf);
        const uint64_t blocks = hw.channels() / blk;
        checkCropSizes(cpu, hw, uint64_t{hw.height()} * blocks * hw.width() * hw.batch() * blk, blocks * blk, index);
    } else if (cf != hf) {
        plan.how = OutputCase::Relayout;
        plan.relayout = planOutputRelayout(cpu, hw, index);
    } else {
        checkSameFormatRegion(cpu, hw, index);
    }
    plan.staged = arena.reserve(hw.elementCount(), 1);
    if (plan.relayout) plan.converted = arena.reserve(hw.elementCount(), 1);
    return plan;
}

// The region of `src` (of `srcShape`) inside the CPU shape, byte for byte.
void copyRegion(int8_t* src, const std::vector<uint32_t>& srcShape, int8_t* dst,
                const std::vector<uint32_t>& cpuShape) {
    const TensorVariant from = makeView(src, srcShape);
    TensorVariant to = makeView(dst, cpuShape);
    std::vector<uint32_t> index(srcShape.size(), 0);
    copyRegionConvert(from, to, srcShape, cpuShape, index, 0, 1.0f, 0);
}

void finishOutput(const OutputPlan& p, int8_t* dst, const StagingArena& arena) {
    if (p.d.cpu.elementCount() == 0) return;  // nothing to write, and the caller may hold no buffer
    int8_t* staged = arena.at<int8_t>(p.staged);
    const NchwSizes c = sizesOf(p.d.cpu), h = sizesOf(p.d.hw);
    switch (p.how) {
        case OutputCase::UnpadNhwc: {
            // The staging is this call's own, so it is compacted where it lies.
            const auto u = [](uint64_t v) { return static_cast<uint32_t>(v); };
            unpadInPlace({u(c.n), u(c.h), u(c.w), u(c.c)}, {u(h.h * h.w * h.c), u(h.w * h.c), u(h.c), 1},
                         reinterpret_cast<uint8_t*>(staged));
            std::memcpy(dst, staged, p.d.cpu.elementCount());
            return;
        }
        case OutputCase::NhwcToNchw:
            return forEachNhwcElement(c, h, [&](uint64_t d, uint64_t s) { dst[d] = staged[s]; });
        case OutputCase::BlockedCrop:
            return forEachBlockedElement(c, h, blockOf(p.d.hw.format()),
                                         [&](uint64_t d, uint64_t s) { dst[d] = staged[s]; });
        case OutputCase::Relayout: {
            const OutputRelayoutPlan& r = *p.relayout;
            int8_t* converted = arena.at<int8_t>(p.converted);
            runGather(r.gather, reinterpret_cast<const uint8_t*>(staged), reinterpret_cast<uint8_t*>(converted));
            return copyRegion(converted, r.convertedShape, dst, p.d.cpu.shape());
        }
        case OutputCase::Region:
            return copyRegion(staged, p.d.hw.shape(), dst, p.d.cpu.shape());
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

    const DescribedCall described = describeAndCheckCall(params, inputs, outputs);
    const std::vector<DescribedTensor>& inDescs = described.inputs;
    const std::vector<DescribedTensor>& outDescs = described.outputs;

    StagingArena arena;
    std::vector<InputPlan> ins;
    std::vector<OutputPlan> outs;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        InputPlan p{planInputLayout(inDescs[i].cpu, inDescs[i].hw, false, i)};
        if (!p.layout.identity) p.staged = arena.reserve(destinationCount(p.layout.gather), 1);
        ins.push_back(std::move(p));
    }
    for (uint32_t j = 0; j < outputs.size(); ++j) outs.push_back(planOutput(outDescs[j], j, arena));
    arena.allocate();

    std::vector<Int8View> inViews, outViews;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        const InputPlan& p = ins[i];
        int8_t* caller = bufferOf(inputs[i]);
        if (p.layout.identity) {
            inViews.push_back(makeView(caller, p.layout.stagedShape));
            continue;
        }
        auto* staged = arena.at<uint8_t>(p.staged);
        const auto* src = reinterpret_cast<const uint8_t*>(caller);
        if (p.layout.padRows) {
            padToShape(src, staged, p.layout.paddedShape, p.layout.region);
        } else {
            runGather(p.layout.gather, src, staged);
        }
        inViews.push_back(makeView(reinterpret_cast<int8_t*>(staged), p.layout.stagedShape));
    }
    for (const OutputPlan& p : outs) outViews.push_back(makeView(arena.at<int8_t>(p.staged), p.d.hw.shape()));

    executeInt8(inViews, outViews);

    for (std::size_t j = 0; j < outs.size(); ++j) finishOutput(outs[j], bufferOf(outputs[j]), arena);
}

}  // namespace ostrelrt
