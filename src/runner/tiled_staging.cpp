#include "runner/tiled_staging.h"

#include <algorithm>
#include <cstring>

#include "runner/bf16.h"

namespace ostrelrt {

SlabPlan planSlabs(const Gather& gather, std::size_t scratchBytes) {
    SlabPlan plan;
    std::size_t f = 0;
    while (f < gather.dims.size() && gather.dims[f].extent == 1) ++f;
    if (f == gather.dims.size()) return plan;
    const GatherDim& cut = gather.dims[f];
    if (cut.step != 1 || cut.source >= gather.sourceShape.size()) return plan;
    for (std::size_t d = 0; d < gather.dims.size(); ++d) {
        if (d != f && gather.dims[d].source == cut.source && gather.dims[d].extent > 1) return plan;
    }
    const uint64_t rows = gather.sourceShape[cut.source];
    if (rows < 2) return plan;
    const uint64_t perRow = sourceCount(gather) / rows;  // source elements of one position
    if (perRow == 0) return plan;
    plan.possible = true;
    plan.dim = f;
    // Two positions at least, so that the cut dimension stays one of the gather's own.
    plan.rowsPerSlab = std::clamp<uint64_t>(scratchBytes / (perRow * sizeof(uint16_t)), 2, rows);
    plan.scratchElements = plan.rowsPerSlab * perRow;
    return plan;
}

void stageBf16InSlabs(const Gather& gather, const SlabPlan& plan, const float* src, uint16_t* scratch, uint16_t* dst,
                      int roundingMode) {
    const GatherDim& cut = gather.dims[plan.dim];
    const uint32_t g = cut.source;
    uint64_t outer = 1, inner = 1;  // source elements before and after the cut dimension
    for (uint32_t k = 0; k < g; ++k) outer *= gather.sourceShape[k];
    for (std::size_t k = g + 1; k < gather.sourceShape.size(); ++k) inner *= gather.sourceShape[k];
    uint64_t block = 1;  // destination elements per position of the cut dimension
    for (std::size_t d = plan.dim + 1; d < gather.dims.size(); ++d) block *= gather.dims[d].extent;

    const uint64_t rows = gather.sourceShape[g];
    const uint64_t placed = std::min<uint64_t>(rows, cut.extent);
    // The scratch always has the layout of a full slab, so one prepared gather serves every slab.
    const uint64_t full = plan.rowsPerSlab;
    Gather slab = gather;
    slab.sourceShape[g] = static_cast<uint32_t>(full);
    slab.dims[plan.dim].extent = static_cast<uint32_t>(full);
    PreparedGather place(slab);
    for (uint64_t first = 0; first < placed; first += full) {
        const uint64_t n = std::min(full, placed - first);
        for (uint64_t o = 0; o < outer; ++o)
            floatToBf16(src + (o * rows + first) * inner, scratch + o * full * inner, n * inner, roundingMode);
        place.runPositions(n, scratch, dst + first * block);
    }
    // Positions past the source: padding.
    if (cut.extent > placed) std::memset(dst + placed * block, 0, (cut.extent - placed) * block * sizeof(uint16_t));
}

}  // namespace ostrelrt
