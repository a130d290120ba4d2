#include <cstring>
#include <string>
#include <vector>

#include "common/throw.h"
#include "runner/bf16.h"
#include "runner/described_call.h"
#include "runner/hcwnc_bf16_to_nchw_float.h"
#include "runner/hw_output_crops.h"
#include "runner/ostrel_runner.h"
#include "runner/output_regions.h"
#include "runner/pad_to_shape.h"
#include "runner/quantize.h"
#include "runner/relayout_plans.h"
#include "runner/run_checks.h"
#include "runner/staging_arena.h"
#include "runner/tiled_staging.h"
#include "runner/unpad_bf16_to_float.h"

// Float tensors in CPU layouts. Everything the call will do is planned first, from the
// descriptors and the caller's sizes, so that a bad tensor or descriptor is refused before
// anything is converted or run; then the staging is taken in one piece, the inputs are
// converted (one pass) and laid out (one pass, zero padding and re-layout together), the
// partition runs, and each output is brought back in the passes its case needs.

namespace ostrelrt {

namespace {

bool isBlockedChannels(const std::string& format) { return format == "HCWNC4" || format == "HCWNC8"; }
uint32_t blockOf(const std::string& format) { return format == "HCWNC8" ? 8 : 4; }

// Narrowed slabs of this size stay in the first-level cache beside the rows they are placed in.
constexpr std::size_t kSlabBytes = 16 * 1024;

// How the caller's floats become hardware elements, by "hw_dtype".
enum class Conversion { Bytes, Bf16, Quantize };

struct InputPlan {
    Conversion conversion = Conversion::Bytes;
    bool wide = false;  // 16-bit staging
    uint32_t cpuCount = 0;
    double scale = 0.0;
    int zeroPoint = 0;
    InputLayoutPlan layout;
    bool borrowsCaller = false;  // unshifted bytes in the hardware layout: staged in place
    bool compactOwn = false;     // the converted, still compact tensor needs a slot of its own
    SlabPlan slabs;              // bf16 narrowed and placed a slab at a time
    StagingArena::Slot compact = 0;
    StagingArena::Slot staged = 0;
};

// How a staged output reaches the caller, first matching case.
enum class OutputCase {
    SameElements,       // "hw_dtype" equal to "cpu_dtype", "int8" or "bf16": the elements unchanged
    BlockedBf16,        // bf16 "HCWNC4"/"HCWNC8" as "NCHW": crop and widen in one pass
    NhwBf16,            // bf16 "NHW" as "NHW": crop and widen in one pass
    BlockedDequantize,  // 8-bit "HCWNC4"/"HCWNC8" as "NCHW"
    Straight,           // the staged tensor begins with the CPU tensor: its first values converted
    Region,             // re-laid into CPU letter order where the formats differ, cropped and converted
};

struct OutputPlan {
    const DescribedTensor& d;
    OutputCase how;
    bool wide;
    OutputRegionPlan region;
    StagingArena::Slot staged = 0;
    StagingArena::Slot converted = 0;
};

NchwSizes sizesOf(const TensorLayout& layout) {
    return {layout.batch(), layout.channels(), layout.height(), layout.width()};
}

uint64_t blockedWalk(const TensorLayout& hw, uint32_t blk) {
    return uint64_t{hw.height()} * (hw.channels() / blk) * hw.width() * hw.batch() * blk;
}

InputPlan planInput(const DescribedTensor& t, uint32_t index, StagingArena& arena) {
    InputPlan plan;
    plan.wide = t.hwDtype == "bf16";
    plan.conversion = t.hwDtype == "int8" ? Conversion::Bytes : plan.wide ? Conversion::Bf16 : Conversion::Quantize;
    plan.cpuCount = t.cpu.elementCount();
    plan.scale = t.scale;
    plan.zeroPoint = t.zeroPoint;
    plan.layout = planInputLayout(t.cpu, t.hw, plan.wide, index);
    const std::size_t width = plan.wide ? 2 : 1;
    // The converted tensor is the staged one when the layout changes nothing; unshifted bytes
    // are the caller's own.
    const bool converts = plan.conversion != Conversion::Bytes || plan.zeroPoint != 0;
    plan.borrowsCaller = !converts && plan.layout.identity;
    plan.compactOwn = converts && !plan.layout.identity;
    if (plan.compactOwn && plan.wide) plan.slabs = planSlabs(plan.layout.gather, kSlabBytes);
    if (plan.slabs.possible) {
        plan.compact = arena.reserve(plan.slabs.scratchElements, width);
    } else if (plan.compactOwn) {
        plan.compact = arena.reserve(plan.cpuCount, width);
    }
    if (!plan.borrowsCaller) plan.staged = arena.reserve(destinationCount(plan.layout.gather), width);
    return plan;
}

OutputPlan planOutput(const DescribedTensor& t, uint32_t index, StagingArena& arena) {
    OutputPlan plan{t, OutputCase::Region, t.hwDtype == "bf16", {}};
    const TensorLayout& cpu = t.cpu;
    const TensorLayout& hw = t.hw;
    const std::string& cf = cpu.format();
    const std::string& hf = hw.format();
    const uint64_t cpuCount = cpu.elementCount(), hwCount = hw.elementCount();
    if (cpuCount > hwCount) throwHardwareTooSmall(TensorSide::Output, index, hwCount, cpuCount);

    // A caller that holds "int8" or "bf16" elements has room for just those: widening them to
    // floats would write past its buffer.
    const bool sameElements = t.hwDtype == t.cpuDtype && (t.cpuDtype == "int8" || t.cpuDtype == "bf16");
    if (sameElements) {
        plan.how = OutputCase::SameElements;
    } else if (plan.wide && cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = OutputCase::BlockedBf16;
        const uint32_t blk = blockOf(hf);
        checkCropSizes(cpu, hw, blockedWalk(hw, blk), uint64_t{hw.channels() / blk} * blk, index);
    } else if (plan.wide && cf == "NHW" && hf == "NHW") {
        plan.how = OutputCase::NhwBf16;
        checkCropSizes(cpu, hw, uint64_t{hw.batch()} * hw.height() * hw.width(), hw.channels(), index);
    } else if (!plan.wide && cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = OutputCase::BlockedDequantize;
        const uint32_t blk = blockOf(hf);
        checkCropSizes(cpu, hw, blockedWalk(hw, blk), uint64_t{hw.channels() / blk} * blk, index);
    }
    if (plan.how == OutputCase::SameElements || plan.how == OutputCase::Region) {
        plan.region = planOutputRegion(cpu, hw, index);
        if (plan.how == OutputCase::Region && plan.region.straight) plan.how = OutputCase::Straight;
    }
    const std::size_t width = plan.wide ? 2 : 1;
    plan.staged = arena.reserve(hwCount, width);
    if (plan.region.relayout) plan.converted = arena.reserve(hwCount, width);
    return plan;
}

void stageInput(const InputPlan& p, const FloatView& caller, int roundingMode, const StagingArena& arena) {
    const float* src = caller.data();
    if (p.wide) {
        uint16_t* staged = arena.at<uint16_t>(p.staged);
        if (p.slabs.possible) {
            return stageBf16InSlabs(p.layout.gather, p.slabs, src, arena.at<uint16_t>(p.compact), staged, roundingMode);
        }
        uint16_t* compact = p.compactOwn ? arena.at<uint16_t>(p.compact) : staged;
        floatToBf16(src, compact, p.cpuCount, roundingMode);
        if (!p.layout.identity) runGather(p.layout.gather, compact, staged);
        return;
    }
    if (p.borrowsCaller) return;
    int8_t* staged = arena.at<int8_t>(p.staged);
    const int8_t* compact = reinterpret_cast<const int8_t*>(src);  // "int8": the caller's bytes as they are
    if (p.conversion == Conversion::Quantize || p.zeroPoint != 0) {
        int8_t* out = p.compactOwn ? arena.at<int8_t>(p.compact) : staged;
        if (p.conversion == Conversion::Quantize) {
            quantizeToInt8(src, out, p.cpuCount, p.scale, p.zeroPoint);
        } else {
            addZeroPointBytes(compact, out, p.cpuCount, p.zeroPoint);
        }
        compact = out;
    }
    if (p.layout.identity) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(compact);
    if (p.layout.padRows) {
        padToShape(bytes, reinterpret_cast<uint8_t*>(staged), p.layout.paddedShape, p.layout.region);
    } else {
        runGather(p.layout.gather, bytes, reinterpret_cast<uint8_t*>(staged));
    }
}

int8_t wrapToInt8(int v) {
    v &= 0xFF;
    return static_cast<int8_t>(v >= 128 ? v - 256 : v);
}

// The caller's buffer as a view of the elements it holds.
TensorVariant callerView(float* dst, const OutputPlan& p, const std::vector<uint32_t>& cpuShape) {
    if (p.how != OutputCase::SameElements) return makeView(dst, cpuShape);
    if (p.wide) return makeView(reinterpret_cast<uint16_t*>(dst), cpuShape);
    return makeView(reinterpret_cast<int8_t*>(dst), cpuShape);
}

void finishOutput(const OutputPlan& p, float* dst, const StagingArena& arena) {
    uint16_t* wide = arena.at<uint16_t>(p.staged);
    int8_t* bytes = arena.at<int8_t>(p.staged);
    const uint32_t cpuCount = p.d.cpu.elementCount();
    if (cpuCount == 0) return;  // nothing to write, and the caller may hold no buffer
    const double s = p.d.scale;
    const int z = p.d.zeroPoint;
    switch (p.how) {
        case OutputCase::BlockedBf16: {
            const NchwSizes h = sizesOf(p.d.hw), c = sizesOf(p.d.cpu);
            return hcwncBf16ToNchwFloat(wide, dst, h.n, h.c, h.h, h.w, blockOf(p.d.hw.format()), c.n, c.c, c.h, c.w);
        }
        case OutputCase::NhwBf16: {
            const NchwSizes h = sizesOf(p.d.hw), c = sizesOf(p.d.cpu);
            return unpadBf16ToFloat(wide, dst, h.n, h.h, h.w, c.n, c.h, c.w);
        }
        case OutputCase::BlockedDequantize:
            // (float)(q + z) in 32 bits, times the scale in double precision.
            return forEachBlockedElement(sizesOf(p.d.cpu), sizesOf(p.d.hw), blockOf(p.d.hw.format()),
                                         [&](uint64_t d, uint64_t src) {
                                             const auto sum = static_cast<float>(int64_t{bytes[src]} + z);
                                             dst[d] = static_cast<float>(static_cast<double>(sum) * s);
                                         });
        case OutputCase::Straight:
            if (p.wide) return bf16ToFloat(wide, dst, cpuCount);
            // q + z as a 32-bit sum, never wrapped, then the scale in double precision.
            for (uint32_t k = 0; k < cpuCount; ++k)
                dst[k] = static_cast<float>(static_cast<double>(int64_t{bytes[k]} + z) * s);
            return;
        case OutputCase::SameElements:
            if (p.region.straight) {
                std::memcpy(dst, bytes, std::size_t{cpuCount} * (p.wide ? 2 : 1));
                return;
            }
            [[fallthrough]];
        case OutputCase::Region: {
            // 8-bit values as (q + z8) * s in single precision, as the region copy converts.
            const std::vector<uint32_t> shape = p.d.hw.shape(), cpuShape = p.d.cpu.shape();
            const TensorVariant staged =
                p.wide ? TensorVariant(makeView(wide, shape)) : TensorVariant(makeView(bytes, shape));
            void* converted = p.region.relayout ? arena.at<uint8_t>(p.converted) : nullptr;
            TensorVariant out = callerView(dst, p, cpuShape);
            return copyOutputRegion(p.region, staged, converted, out, cpuShape, static_cast<float>(s), wrapToInt8(z));
        }
    }
}

}  // namespace

void OstrelRunner::runFloat(const std::vector<FloatView>& inputs, const std::vector<FloatView>& outputs) {
    const HWClusterParams& params = *hwClusterParams_;
    if (inputs.size() != params.numInputs())
        OSTREL_THROW(1124, "Received " + std::to_string(inputs.size()) + " inputs, expected " +
                               std::to_string(params.numInputs()));
    if (outputs.size() != params.numOutputs())
        OSTREL_THROW(1129, "Received " + std::to_string(outputs.size()) + " outputs, expected " +
                               std::to_string(params.numOutputs()));

    const DescribedCall described = describeAndCheckCall(params, inputs, outputs);
    const std::vector<DescribedTensor>& inDescs = described.inputs;
    const std::vector<DescribedTensor>& outDescs = described.outputs;

    StagingArena arena;
    std::vector<InputPlan> ins;
    std::vector<OutputPlan> outs;
    for (uint32_t i = 0; i < inputs.size(); ++i) ins.push_back(planInput(inDescs[i], i, arena));
    for (uint32_t j = 0; j < outputs.size(); ++j) outs.push_back(planOutput(outDescs[j], j, arena));
    arena.allocate();

    std::vector<TensorVariant> inViews, outViews;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        const InputPlan& p = ins[i];
        stageInput(p, inputs[i], roundingMode_, arena);
        if (p.wide) {
            inViews.emplace_back(makeView(arena.at<uint16_t>(p.staged), p.layout.stagedShape));
        } else if (p.borrowsCaller) {
            inViews.emplace_back(makeView(reinterpret_cast<int8_t*>(bufferOf(inputs[i])), p.layout.stagedShape));
        } else {
            inViews.emplace_back(makeView(arena.at<int8_t>(p.staged), p.layout.stagedShape));
        }
    }
    for (const OutputPlan& p : outs) {
        const std::vector<uint32_t> shape = p.d.hw.shape();
        if (p.wide) {
            outViews.emplace_back(makeView(arena.at<uint16_t>(p.staged), shape));
        } else {
            outViews.emplace_back(makeView(arena.at<int8_t>(p.staged), shape));
        }
    }

    executeMixed(inViews, outViews);

    for (std::size_t j = 0; j < outs.size(); ++j) finishOutput(outs[j], bufferOf(outputs[j]), arena);
}

}  // namespace ostrelrt
