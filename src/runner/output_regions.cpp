/*
 * Splits the output copy into a plan, made from the two layouts alone, and a run that applies it
 * to staged data. Planning settles the shape the copy reads and whether a gather must reorder
 * elements first; running gathers into the scratch buffer if so, then copies the CPU-sized region
 * from index zero with conversion.
 */
#include "runner/output_regions.h"

#include "runner/copy_region_convert.h"
#include "runner/gather.h"

namespace ostrelrt {

namespace {

// The CPU tensor is the start of `source`: the same rank and inner extents, at least as many
// items. Only then is there nothing between its elements.
bool beginsWith(const std::vector<uint32_t>& source, const std::vector<uint32_t>& cpu) {
    // For a CPU shape {2, 8}, {4, 8} passes, as its first 16 elements are the tensor; {2, 10}
    // fails, as two extra elements follow each row.
    if (source.size() != cpu.size()) return false;
    for (std::size_t k = 1; k < cpu.size(); ++k) {
        if (source[k] != cpu[k]) return false;
    }
    return cpu.empty() || source[0] >= cpu[0];
}

void gatherInto(const Gather& gather, const int8_t* src, int8_t* dst) {
    runGather(gather, reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst));
}
void gatherInto(const Gather& gather, const uint16_t* src, uint16_t* dst) { runGather(gather, src, dst); }

template <class T>
void runRelayout(const OutputRegionPlan& plan, const TensorVariant& staged, void* converted, TensorVariant& dst,
                 const std::vector<uint32_t>& cpuShape, float scale, int8_t zeroPoint) {
    const T* from = std::get<TensorView<T>>(staged).data();
    if (plan.relayout) {
        T* to = static_cast<T*>(converted);
        gatherInto(plan.relayout->gather, from, to);
        from = to;
    }
    const TensorVariant source = makeView(const_cast<T*>(from), plan.sourceShape);
    std::vector<uint32_t> index(plan.sourceShape.size(), 0);
    copyRegionConvert(source, dst, plan.sourceShape, cpuShape, index, 0, scale, zeroPoint);
}

}  // namespace

OutputRegionPlan planOutputRegion(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index) {
    OutputRegionPlan plan;
    if (cpu.format() == hw.format()) {
        checkSameFormatRegion(cpu, hw, index);
        plan.sourceShape = hw.shape();
    } else {
        plan.relayout = planOutputRelayout(cpu, hw, index);
        plan.sourceShape = plan.relayout->convertedShape;
        // The shape is copied out before the reset destroys its owner; the staged data is then
        // read directly under that shape, and the plan can still be straight.
        if (isIdentity(plan.relayout->gather)) plan.relayout.reset();
    }
    plan.straight = !plan.relayout && beginsWith(plan.sourceShape, cpu.shape());
    return plan;
}

void copyOutputRegion(const OutputRegionPlan& plan, const TensorVariant& staged, void* converted, TensorVariant& dst,
                      const std::vector<uint32_t>& cpuShape, float scale, int8_t zeroPoint) {
    // Index 2 is bf16, moved as uint16_t; other variants go to the int8 path, where std::get
    // throws unless they hold int8.
    if (staged.index() == 2) return runRelayout<uint16_t>(plan, staged, converted, dst, cpuShape, scale, zeroPoint);
    runRelayout<int8_t>(plan, staged, converted, dst, cpuShape, scale, zeroPoint);
}

}  // namespace ostrelrt
