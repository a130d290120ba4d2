#pragma once

// How a staged hardware output reaches the caller's tensor in its CPU layout where no crop loop
// of its own applies. Straight, when the staged tensor begins with the CPU tensor's elements in
// CPU order with nothing between them (the same inner extents, only more items); otherwise the
// staged tensor is re-laid into CPU letter order (formats that differ) and copied region by
// region with copyRegionConvert, which drops the padding of every dimension.

#include <cstdint>
#include <optional>
#include <vector>

#include "runner/relayout_plans.h"
#include "runner/tensor_layout.h"
#include "runner/tensor_views.h"

namespace ostrelrt {

struct OutputRegionPlan {
    bool straight = false;                       // the first CPU-count staged elements are the tensor
    std::optional<OutputRelayoutPlan> relayout;  // formats that differ, unless the re-layout moves nothing
    std::vector<uint32_t> sourceShape;           // the (re-laid) tensor that the region copy reads
};

// Rejects, as OstrelRTException, shapes that cannot describe one tensor in both layouts (see
// planOutputRelayout and checkSameFormatRegion).
OutputRegionPlan planOutputRegion(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index);

// The region copy of a plan that is not straight: `staged` (int8 or bf16, hardware shape) is
// re-laid into `converted` (room for the hardware element count, the same element type) when
// the plan says so, then copied into `dst` of `cpuShape`, converted as copyRegionConvert does.
void copyOutputRegion(const OutputRegionPlan& plan, const TensorVariant& staged, void* converted, TensorVariant& dst,
                      const std::vector<uint32_t>& cpuShape, float scale, int8_t zeroPoint);

}  // namespace ostrelrt
