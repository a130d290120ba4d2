#include <cstring>
#include <string>
#include <vector>

#include "common/throw.h"
#include "runner/bf16.h"
#include "runner/hcwnc_bf16_to_nchw_float.h"
#include "runner/hw_output_crops.h"
#include "runner/ostrel_runner.h"
#include "runner/output_regions.h"
#include "runner/pad_to_shape.h"
#include "runner/quantize.h"
#include "runner/run_checks.h"
#include "runner/run_plans.h"
#include "runner/staged_views.h"
#include "runner/staging_arena.h"
#include "runner/tiled_staging.h"
#include "runner/unpad_bf16_to_float.h"

// Float tensors in CPU layouts. Everything a call does was planned when the runner was built,
// from the descriptors; a call checks the caller's sizes against the plans, so that a bad
// tensor or descriptor is refused before anything is converted or run; then it borrows a
// staging block, converts the inputs (one pass) and lays them out (one pass, zero padding and
// re-layout together), runs the partition, and brings each output back in the passes its case
// needs.

namespace ostrelrt {

namespace {

uint32_t blockOf(const std::string& format) { return format == "HCWNC8" ? 8 : 4; }

NchwSizes sizesOf(const TensorLayout& layout) {
    return {layout.batch(), layout.channels(), layout.height(), layout.width()};
}

// `stagedAt`: where the staged tensor goes (this call's staging, or the lent set's memory).
void stageInput(const FloatInputPlan& p, const FloatView& caller, int roundingMode, const StagingMemory& arena,
                void* stagedAt) {
    const float* src = caller.data();
    if (p.wide) {
        auto* staged = static_cast<uint16_t*>(stagedAt);
        if (p.slabs.possible) {
            return stageBf16InSlabs(p.layout.gather, p.slabs, src, arena.at<uint16_t>(p.compact), staged, roundingMode);
        }
        uint16_t* compact = p.compactOwn ? arena.at<uint16_t>(p.compact) : staged;
        floatToBf16(src, compact, p.cpuCount, roundingMode);
        if (!p.layout.identity) runGather(p.layout.gather, compact, staged);
        return;
    }
    if (p.borrowsCaller) return;
    auto* staged = static_cast<int8_t*>(stagedAt);
    const int8_t* compact = reinterpret_cast<const int8_t*>(src);  // "int8": the caller's bytes as they are
    if (p.conversion == FloatConversion::Quantize || p.zeroPoint != 0) {
        int8_t* out = p.compactOwn ? arena.at<int8_t>(p.compact) : staged;
        if (p.conversion == FloatConversion::Quantize) {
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

// q + z as a 32-bit sum, never wrapped, then the scale in double precision: the whole zero point
// wherever the formats are equal, cropped or not.
void dequantize(const int8_t* bytes, float* dst, uint32_t count, int z, double s) {
    for (uint32_t k = 0; k < count; ++k) dst[k] = static_cast<float>(static_cast<double>(int64_t{bytes[k]} + z) * s);
}

// The caller's buffer as a view of the elements it holds.
TensorVariant callerView(float* dst, const FloatOutputPlan& p, const std::vector<uint32_t>& cpuShape) {
    if (p.how != FloatOutputCase::SameElements) return makeView(dst, cpuShape);
    if (p.wide) return makeView(reinterpret_cast<uint16_t*>(dst), cpuShape);
    return makeView(reinterpret_cast<int8_t*>(dst), cpuShape);
}

// `stagedAt`: the staged hardware output (this call's staging, or the lent set's memory); only read.
void finishOutput(const FloatOutputPlan& p, float* dst, const StagingMemory& arena, const void* stagedAt) {
    auto* wide = static_cast<uint16_t*>(const_cast<void*>(stagedAt));
    auto* bytes = static_cast<int8_t*>(const_cast<void*>(stagedAt));
    const uint32_t cpuCount = p.d->cpu.elementCount();
    if (cpuCount == 0) return;  // nothing to write, and the caller may hold no buffer
    const double s = p.d->scale;
    const int z = p.d->zeroPoint;
    switch (p.how) {
        case FloatOutputCase::BlockedBf16: {
            const NchwSizes h = sizesOf(p.d->hw), c = sizesOf(p.d->cpu);
            return hcwncBf16ToNchwFloat(wide, dst, h.n, h.c, h.h, h.w, blockOf(p.d->hw.format()), c.n, c.c, c.h, c.w);
        }
        case FloatOutputCase::NhwBf16: {
            const NchwSizes h = sizesOf(p.d->hw), c = sizesOf(p.d->cpu);
            return unpadBf16ToFloat(wide, dst, h.n, h.h, h.w, c.n, c.h, c.w);
        }
        case FloatOutputCase::BlockedDequantize:
            // (float)(q + z) in 32 bits, times the scale in double precision.
            return forEachBlockedElement(sizesOf(p.d->cpu), sizesOf(p.d->hw), blockOf(p.d->hw.format()),
                                         [&](uint64_t d, uint64_t src) {
                                             const auto sum = static_cast<float>(int64_t{bytes[src]} + z);
                                             dst[d] = static_cast<float>(static_cast<double>(sum) * s);
                                         });
        case FloatOutputCase::Straight:
            if (p.wide) return bf16ToFloat(wide, dst, cpuCount);
            return dequantize(bytes, dst, cpuCount, z, s);
        case FloatOutputCase::Cropped: {
            // The region copy keeps only the zero point's low 8 bits: it crops bytes unchanged here.
            int8_t* cropped = arena.at<int8_t>(p.converted);
            TensorVariant region = makeView(cropped, p.cpuShape);
            copyOutputRegion(p.region, TensorVariant(makeView(bytes, p.hwShape)), nullptr, region, p.cpuShape, 1.0f, 0);
            return dequantize(cropped, dst, cpuCount, z, s);
        }
        case FloatOutputCase::SameElements:
            if (p.region.straight) {
                std::memcpy(dst, bytes, std::size_t{cpuCount} * (p.wide ? 2 : 1));
                return;
            }
            [[fallthrough]];
        case FloatOutputCase::Region: {
            // Formats that differ: 8-bit values as (q + z8) * s in single precision, as the region
            // copy converts.
            const TensorVariant staged =
                p.wide ? TensorVariant(makeView(wide, p.hwShape)) : TensorVariant(makeView(bytes, p.hwShape));
            void* converted = p.region.relayout ? arena.at<uint8_t>(p.converted) : nullptr;
            TensorVariant out = callerView(dst, p, p.cpuShape);
            return copyOutputRegion(p.region, staged, converted, out, p.cpuShape, static_cast<float>(s), wrapToInt8(z));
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

    const RunPlans& plans = *runPlans_;
    checkCallerTensorsAgainst(plans, inputs, outputs);
    const auto& path = plans.floatPath;
    for (const auto& p : path.inputs) p.get();
    for (const auto& p : path.outputs) p.get();

    // A set lent by the runner takes the staged tensors where the device reads and writes them.
    BufferSetLoan loan = lendBufferSet();
    const StagingPool::Lease lease = staging_->lend(path.stagingBytes);
    const StagingMemory& arena = lease.memory();
    StagingBlock& block = lease.block();
    std::vector<TensorVariant>& inViews = block.variantInputs;
    std::vector<TensorVariant>& outViews = block.variantOutputs;
    if (!matchesFloatPath(block, path)) buildFloatViews(block, path);

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const FloatInputPlan& p = path.inputs[i].get();
        void* staged = p.borrowsCaller ? static_cast<void*>(bufferOf(inputs[i])) : arena.at<uint8_t>(p.staged);
        if (loan && !p.borrowsCaller) {
            const std::size_t element = p.wide ? 2 : 1;
            const uint64_t bytes = destinationCount(p.layout.gather) * element;
            if (void* lent = loan->inputMemory(static_cast<uint32_t>(i), bytes, element)) staged = lent;
        }
        stageInput(p, inputs[i], roundingMode_, arena, staged);
        if (p.wide) {
            pointView(inViews[i], static_cast<uint16_t*>(staged));
        } else {
            pointView(inViews[i], static_cast<int8_t*>(staged));
        }
    }
    std::vector<const void*>& outStaged = block.outputsAt;
    outStaged.resize(outputs.size());
    for (std::size_t j = 0; j < outputs.size(); ++j) {
        const FloatOutputPlan& p = path.outputs[j].get();
        outStaged[j] = arena.at<uint8_t>(p.staged);
        if (p.wide) {
            pointView(outViews[j], arena.at<uint16_t>(p.staged));
        } else {
            pointView(outViews[j], arena.at<int8_t>(p.staged));
        }
        if (loan) {
            const std::size_t element = p.wide ? 2 : 1;
            const uint64_t bytes = uint64_t{p.d->hw.elementCount()} * element;
            if (const void* lent = loan->outputMemory(static_cast<uint32_t>(j), bytes, element)) outStaged[j] = lent;
        }
    }

    if (loan) {
        loan->execute(inViews, outViews);
    } else {
        executeMixed(inViews, outViews);
    }

    for (std::size_t j = 0; j < outputs.size(); ++j)
        finishOutput(path.outputs[j].get(), bufferOf(outputs[j]), arena, outStaged[j]);
}

}  // namespace ostrelrt
