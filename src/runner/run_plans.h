#pragma once

// What the run paths derive from the partition's tensor descriptors: layouts, element counts,
// conversions, re-layout plans, output cases and where each staged tensor lies in the call's
// staging block. The runner works all of it out once, when it is built, and the calls only
// read it, so several threads may run the paths of one runner at once. A descriptor that cannot
// be planned keeps its fault, which each call raises where it would have found it: descriptor
// faults before the caller's tensors are checked, planning faults after, tensor by tensor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/hw_cluster_params.h"
#include "runner/output_regions.h"
#include "runner/planned.h"
#include "runner/relayout_plans.h"
#include "runner/staging_arena.h"
#include "runner/tiled_staging.h"

namespace ostrelrt {

// How the float path turns the caller's floats into hardware elements, by "hw_dtype".
enum class FloatConversion { Bytes, Bf16, Quantize };

struct FloatInputPlan {
    FloatConversion conversion = FloatConversion::Bytes;
    bool wide = false;  // 16-bit staging
    uint32_t cpuCount = 0;
    double scale = 0.0;
    int zeroPoint = 0;
    InputLayoutPlan layout;
    bool borrowsCaller = false;  // unshifted bytes in the hardware layout: staged in place
    bool compactOwn = false;     // the converted, still compact tensor needs a slot of its own
    SlabPlan slabs;              // bf16 narrowed and placed a slab at a time
    StagingLayout::Slot compact = 0;
    StagingLayout::Slot staged = 0;
};

// How a staged output of the float path reaches the caller, first matching case.
enum class FloatOutputCase {
    SameElements,       // "hw_dtype" equal to "cpu_dtype", "int8" or "bf16": the elements unchanged
    BlockedBf16,        // bf16 "HCWNC4"/"HCWNC8" as "NCHW": crop and widen in one pass
    NhwBf16,            // bf16 "NHW" as "NHW": crop and widen in one pass
    BlockedDequantize,  // 8-bit "HCWNC4"/"HCWNC8" as "NCHW"
    Straight,           // the staged tensor begins with the CPU tensor: its first values converted
    Cropped,            // 8-bit, equal formats: the CPU region copied out, then converted as Straight
    Region,             // re-laid into CPU letter order where the formats differ, cropped and converted
};

struct FloatOutputPlan {
    const DescribedTensor* d = nullptr;
    FloatOutputCase how = FloatOutputCase::Region;
    bool wide = false;
    OutputRegionPlan region;
    std::vector<uint32_t> hwShape, cpuShape;
    StagingLayout::Slot staged = 0;
    StagingLayout::Slot converted = 0;  // the re-laid tensor (Region), or the CPU region's bytes (Cropped)
};

// How a staged output of the 8-bit path reaches the caller.
enum class Int8OutputCase {
    UnpadNhwc,    // "NHWC" as "NHWC": compacted in place, one block copy
    NhwcToNchw,   // "NHWC" as "NCHW": transposing crop
    BlockedCrop,  // "HCWNC4"/"HCWNC8" as "NCHW"
    Relayout,     // other differing formats: into CPU letter order, then the region copy
    Region,       // equal formats: the CPU region of the staged bytes
};

struct Int8InputPlan {
    InputLayoutPlan layout;
    StagingLayout::Slot staged = 0;  // unless the layout is the identity: the caller's bytes go as they are
};

struct Int8OutputPlan {
    const DescribedTensor* d = nullptr;
    Int8OutputCase how = Int8OutputCase::Region;
    std::optional<OutputRelayoutPlan> relayout;
    std::vector<uint32_t> hwShape, cpuShape;
    StagingLayout::Slot staged = 0;
    StagingLayout::Slot converted = 0;
};

template <class In, class Out>
struct PathPlans {
    std::vector<Planned<In>> inputs;
    std::vector<Planned<Out>> outputs;
    std::size_t stagingBytes = 0;
};

// What the custom-operator path and the model instance's calls read of one descriptor on their
// own: its types and operator name, its CPU element count and its hardware layout.
struct TensorFacts {
    std::string cpuDtype;
    std::string hwDtype;
    std::string opName;
    Planned<uint64_t> cpuCount;
    Planned<TensorLayout> hw;
};

struct RunPlans {
    std::vector<Planned<DescribedTensor>> inputs;
    std::vector<Planned<DescribedTensor>> outputs;
    PathPlans<FloatInputPlan, FloatOutputPlan> floatPath;
    PathPlans<Int8InputPlan, Int8OutputPlan> int8Path;
    std::vector<TensorFacts> inputFacts;
    std::vector<TensorFacts> outputFacts;
};

// Never throws for a fault of a descriptor: that is kept in the plan.
RunPlans planRuns(const HWClusterParams& params);

}  // namespace ostrelrt
