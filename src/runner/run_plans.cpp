/*
 * Turns the descriptors of a cluster into ready decisions for the float and 8-bit paths: how a
 * tensor is converted, which layout change it needs and where its staging lies. planRuns first
 * describes all inputs and outputs, then planPath hands those descriptions to the planners of one
 * path. The planners share a StagingLayout, reserving places from it as they go, and its final
 * size becomes the path's stagingBytes. Output plans keep the address of their description, so the
 * descriptions must stay in place for as long as the plans are used.
 */
#include "runner/run_plans.h"

#include <string>

#include "runner/run_checks.h"

namespace ostrelrt {

namespace {

bool isBlockedChannels(const std::string& format) { return format == "HCWNC4" || format == "HCWNC8"; }
// Answers 4 for any format other than "HCWNC8", so the result means something only after
// isBlockedChannels has accepted the format.
uint32_t blockOf(const std::string& format) { return format == "HCWNC8" ? 8 : 4; }

// Narrowed slabs of this size stay in the first-level cache beside the rows they are placed in.
constexpr std::size_t kSlabBytes = 16 * 1024;

// Counts what a blocked crop loop walks, in whole blocks only. With height 2, width 2, batch 1, 6
// channels and a block of 4 it gives 2 * 1 * 2 * 1 * 4 = 16, not 24, and checkCropSizes refuses
// such a difference. The leading uint64_t keeps the whole product in 64 bits.
uint64_t blockedWalk(const TensorLayout& hw, uint32_t blk) {
    return uint64_t{hw.height()} * (hw.channels() / blk) * hw.width() * hw.batch() * blk;
}

FloatInputPlan planFloatInput(const DescribedTensor& t, uint32_t index, StagingLayout& staging) {
    FloatInputPlan plan;
    plan.wide = t.hwDtype == "bf16";
    // Any hardware type other than "int8" and "bf16" is quantised to 8 bits.
    plan.conversion = t.hwDtype == "int8" ? FloatConversion::Bytes
                      : plan.wide         ? FloatConversion::Bf16
                                          : FloatConversion::Quantize;
    plan.cpuCount = t.cpu.elementCount();
    plan.scale = t.scale;
    plan.zeroPoint = t.zeroPoint;
    plan.layout = planInputLayout(t.cpu, t.hw, plan.wide, index);
    const std::size_t width = plan.wide ? 2 : 1;
    // The converted tensor is the staged one when the layout changes nothing; unshifted bytes
    // are the caller's own.
    const bool converts = plan.conversion != FloatConversion::Bytes || plan.zeroPoint != 0;
    // An "int8" input with zero point 0 and an unchanged layout needs no staging at all. If only
    // the layout changes, the gather reads the caller's bytes directly; if only the values change,
    // the conversion writes straight into the staged tensor. Only when both change is a compact
    // buffer needed in between.
    plan.borrowsCaller = !converts && plan.layout.identity;
    plan.compactOwn = converts && !plan.layout.identity;
    // Slabs let a bf16 input be narrowed and placed piece by piece, so the scratch need hold only
    // scratchElements instead of all cpuCount elements.
    if (plan.compactOwn && plan.wide) plan.slabs = planSlabs(plan.layout.gather, kSlabBytes);
    if (plan.slabs.possible) {
        plan.compact = staging.reserve(plan.slabs.scratchElements, width);
    } else if (plan.compactOwn) {
        plan.compact = staging.reserve(plan.cpuCount, width);
    }
    // Sized by the gather's destination, not by cpuCount, because the staged tensor includes the
    // zero padding.
    if (!plan.borrowsCaller) plan.staged = staging.reserve(destinationCount(plan.layout.gather), width);
    return plan;
}

FloatOutputPlan planFloatOutput(const DescribedTensor& t, uint32_t index, StagingLayout& staging) {
    FloatOutputPlan plan;
    // finishOutput reads the scale, the zero point and both layouts through this pointer.
    plan.d = &t;
    plan.wide = t.hwDtype == "bf16";
    const TensorLayout& cpu = t.cpu;
    const TensorLayout& hw = t.hw;
    const std::string& cf = cpu.format();
    const std::string& hf = hw.format();
    const uint64_t cpuCount = cpu.elementCount(), hwCount = hw.elementCount();
    // Compares totals only: a 2x8 CPU shape passes against a 4x4 hardware shape, as both hold 16.
    // The crop cases leave the comparison of single extents to checkCropSizes.
    if (cpuCount > hwCount) throwHardwareTooSmall(TensorSide::Output, index, hwCount, cpuCount);

    // A caller that holds "int8" or "bf16" elements has room for just those: widening them to
    // floats would write past its buffer.
    const bool sameElements = t.hwDtype == t.cpuDtype && (t.cpuDtype == "int8" || t.cpuDtype == "bf16");
    // Tested before the format pairs, because the blocked and NHW cases below write floats even
    // when the caller holds bf16 elements.
    if (sameElements) {
        plan.how = FloatOutputCase::SameElements;
    } else if (plan.wide && cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = FloatOutputCase::BlockedBf16;
        const uint32_t blk = blockOf(hf);
        checkCropSizes(cpu, hw, blockedWalk(hw, blk), uint64_t{hw.channels() / blk} * blk, index);
    } else if (plan.wide && cf == "NHW" && hf == "NHW") {
        plan.how = FloatOutputCase::NhwBf16;
        checkCropSizes(cpu, hw, uint64_t{hw.batch()} * hw.height() * hw.width(), hw.channels(), index);
    } else if (!plan.wide && cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = FloatOutputCase::BlockedDequantize;
        const uint32_t blk = blockOf(hf);
        checkCropSizes(cpu, hw, blockedWalk(hw, blk), uint64_t{hw.channels() / blk} * blk, index);
    }
    // Refines the cases served by a region plan. SameElements keeps its name even when the region
    // is straight, since finishOutput then copies the bytes itself.
    if (plan.how == FloatOutputCase::SameElements || plan.how == FloatOutputCase::Region) {
        plan.region = planOutputRegion(cpu, hw, index);
        if (plan.how == FloatOutputCase::Region && plan.region.straight) {
            plan.how = FloatOutputCase::Straight;
        } else if (plan.how == FloatOutputCase::Region && !plan.wide && cf == hf) {
            // Equal 8-bit formats are cropped as bytes and dequantised afterwards, so the whole
            // zero point counts. For q = 100 and z = 200 that gives 300 * s, whereas the region
            // copy would wrap z to -56 and give 44 * s.
            plan.how = FloatOutputCase::Cropped;
        }
    }
    plan.hwShape = hw.shape();
    plan.cpuShape = cpu.shape();
    const std::size_t width = plan.wide ? 2 : 1;
    plan.staged = staging.reserve(hwCount, width);
    // A cropped tensor already has the CPU's element count, one byte each. A re-laid one is not
    // cropped yet and needs room for the full hardware count.
    if (plan.how == FloatOutputCase::Cropped) {
        plan.converted = staging.reserve(cpuCount, 1);
    } else if (plan.region.relayout) {
        plan.converted = staging.reserve(hwCount, width);
    }
    return plan;
}

Int8InputPlan planInt8Input(const DescribedTensor& t, uint32_t index, StagingLayout& staging) {
    // The false selects the 8-bit padding rules, under which an "NCHW" or "NHWC" input with a
    // hardware batch other than 1 is refused.
    Int8InputPlan plan{planInputLayout(t.cpu, t.hw, false, index)};
    if (!plan.layout.identity) plan.staged = staging.reserve(destinationCount(plan.layout.gather), 1);
    return plan;
}

Int8OutputPlan planInt8Output(const DescribedTensor& t, uint32_t index, StagingLayout& staging) {
    Int8OutputPlan plan;
    plan.d = &t;
    const TensorLayout& cpu = t.cpu;
    const TensorLayout& hw = t.hw;
    const std::string& cf = cpu.format();
    const std::string& hf = hw.format();
    if (cpu.elementCount() > hw.elementCount())
        throwHardwareTooSmall(TensorSide::Output, index, hw.elementCount(), cpu.elementCount());
    const uint64_t nhwcWalk = uint64_t{hw.batch()} * hw.height() * hw.width() * hw.channels();

    // The pairs with a crop loop of their own come first, so the general re-layout gets only what
    // they leave, such as "NCHW" hardware to an "NHWC" caller.
    if (hf == "NHWC" && cf == "NHWC") {
        plan.how = Int8OutputCase::UnpadNhwc;
        checkCropSizes(cpu, hw, nhwcWalk, hw.channels(), index);
    } else if (hf == "NHWC" && cf == "NCHW") {
        plan.how = Int8OutputCase::NhwcToNchw;
        checkCropSizes(cpu, hw, nhwcWalk, hw.channels(), index);
    } else if (cf == "NCHW" && isBlockedChannels(hf)) {
        plan.how = Int8OutputCase::BlockedCrop;
        const uint32_t blk = blockOf(hf);
        const uint64_t blocks = hw.channels() / blk;
        checkCropSizes(cpu, hw, uint64_t{hw.height()} * blocks * hw.width() * hw.batch() * blk, blocks * blk, index);
    } else if (cf != hf) {
        plan.how = Int8OutputCase::Relayout;
        plan.relayout = planOutputRelayout(cpu, hw, index);
    } else {
        // Equal formats other than "NHWC" end here; the check throws if the ranks differ or a
        // hardware extent is below the CPU one.
        checkSameFormatRegion(cpu, hw, index);
    }
    plan.hwShape = hw.shape();
    plan.cpuShape = cpu.shape();
    plan.staged = staging.reserve(hw.elementCount(), 1);
    if (plan.relayout) plan.converted = staging.reserve(hw.elementCount(), 1);
    return plan;
}

// One path's plans, tensor by tensor, in the order a call meets them.
template <class In, class Out, class PlanIn, class PlanOut>
PathPlans<In, Out> planPath(const RunPlans& runs, PlanIn planIn, PlanOut planOut) {
    PathPlans<In, Out> path;
    // One layout spans inputs and outputs, so a single borrowed block can hold the staging of the
    // whole call.
    StagingLayout staging;
    for (uint32_t i = 0; i < runs.inputs.size(); ++i)
        path.inputs.push_back(Planned<In>::of([&] { return planIn(runs.inputs[i].get(), i, staging); }));
    for (uint32_t j = 0; j < runs.outputs.size(); ++j)
        path.outputs.push_back(Planned<Out>::of([&] { return planOut(runs.outputs[j].get(), j, staging); }));
    // Read only after both loops, when all reservations have been made.
    path.stagingBytes = staging.size();
    return path;
}

TensorFacts factsOf(const TensorDescriptor& d) {
    // The element count and the hardware layout are worked out under separate Planned wrappers.
    // The type and operator names are read outside them, so an exception from those leaves
    // planRuns itself.
    return {cpuDtype(d), hwDtype(d), opName(d),
            Planned<uint64_t>::of([&] { return uint64_t{cpuLayout(d).elementCount()}; }),
            Planned<TensorLayout>::of([&] { return hwLayout(d); })};
}

}  // namespace

RunPlans planRuns(const HWClusterParams& params) {
    RunPlans runs;
    const uint32_t inputs = params.numInputs(), outputs = params.numOutputs();
    runs.inputs.reserve(inputs);
    runs.outputs.reserve(outputs);
    for (uint32_t i = 0; i < inputs; ++i)
        runs.inputs.push_back(Planned<DescribedTensor>::of([&] { return describe(params.input(i)); }));
    for (uint32_t j = 0; j < outputs; ++j)
        runs.outputs.push_back(Planned<DescribedTensor>::of([&] { return describe(params.output(j)); }));
    // Both paths read the same descriptions, which must therefore be complete by now, but each
    // counts its own staging from zero.
    runs.floatPath = planPath<FloatInputPlan, FloatOutputPlan>(runs, planFloatInput, planFloatOutput);
    runs.int8Path = planPath<Int8InputPlan, Int8OutputPlan>(runs, planInt8Input, planInt8Output);
    for (uint32_t i = 0; i < inputs; ++i) runs.inputFacts.push_back(factsOf(params.input(i)));
    for (uint32_t j = 0; j < outputs; ++j) runs.outputFacts.push_back(factsOf(params.output(j)));
    return runs;
}

}  // namespace ostrelrt
