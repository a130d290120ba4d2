#pragma once

// Re-laying a compact row-major tensor into another dimension order, with zero padding, in one
// pass over the destination. It serves both directions of the float and 8-bit run paths:
// a CPU tensor into its padded hardware layout (padding plus permutation plus splitting a
// dimension into blocks), and a hardware tensor back into CPU letter order.
//
// The destination is described by its own dimensions, outermost first. Each reads one source
// dimension with a coordinate step: a plain dimension has step 1; a dimension split into blocks
// of b appears twice, as the block index (step b) and the position inside the block (step 1).
// A destination element whose source coordinate reaches the source extent in any dimension is
// zero.

#include <cstdint>
#include <vector>

namespace ostrelrt {

struct GatherDim {
    uint32_t extent = 1;  // destination positions along this dimension
    uint32_t source = 0;  // the source dimension it walks
    uint32_t step = 1;    // source coordinate per position
};

struct Gather {
    std::vector<uint32_t> sourceShape;  // compact, row-major
    std::vector<GatherDim> dims;        // the destination, outermost first
};

// Element counts of the destination and the source (products in 64 bits).
uint64_t destinationCount(const Gather& gather);
uint64_t sourceCount(const Gather& gather);

// The first source dimension whose extent the destination cannot reach (one past the largest
// coordinate it visits), with that reach; -1 when every source element has a place.
struct Shortfall {
    int dimension = -1;
    uint64_t reach = 0;
};
Shortfall findShortfall(const Gather& gather);

// True when the destination is the source itself: same order, no padding, no blocks.
bool isIdentity(const Gather& gather);
// True when the destination keeps the source's order and only pads: destination dimension k
// walks source dimension k with step 1, for every k.
bool onlyPads(const Gather& gather);

// Fills the destination (destinationCount elements). Every dimension must satisfy the plan's
// checks: indices in range, the source holding sourceCount elements. Source and destination do
// not overlap.
void runGather(const Gather& gather, const uint8_t* src, uint8_t* dst);
void runGather(const Gather& gather, const uint16_t* src, uint16_t* dst);

}  // namespace ostrelrt
