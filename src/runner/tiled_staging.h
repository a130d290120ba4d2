#pragma once

// bf16 staging of a re-laid input in slabs: a few rows of the caller's tensor are narrowed into
// a small scratch that stays in the first-level cache, and placed from there, so the narrowed
// tensor never makes a round trip through the outer caches. Every element is still narrowed
// once (floatToBf16) and placed once (the gather).
//
// A gather can be cut so when its outermost dimension of more than one position walks one
// source dimension alone, with step 1: a slab of that dimension's positions is then a slab of
// the source and a contiguous part of the destination.

#include <cstddef>
#include <cstdint>

#include "runner/gather.h"

namespace ostrelrt {

struct SlabPlan {
    bool possible = false;
    std::size_t dim = 0;       // the gather dimension cut into slabs
    uint64_t rowsPerSlab = 0;  // positions of that dimension per slab
    uint64_t scratchElements = 0;
};

// Slabs of about `scratchBytes` of 16-bit elements.
SlabPlan planSlabs(const Gather& gather, std::size_t scratchBytes);

// Stages `src` (the gather's compact source, as floats) into `dst` through `scratch`.
void stageBf16InSlabs(const Gather& gather, const SlabPlan& plan, const float* src, uint16_t* scratch, uint16_t* dst,
                      int roundingMode);

}  // namespace ostrelrt
