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

#include <cstddef>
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

// A gather worked out once, to run over one source or slab by slab. Not for concurrent use.
class PreparedGather {
public:
    explicit PreparedGather(const Gather& gather);

    void run(const uint8_t* src, uint8_t* dst);
    void run(const uint16_t* src, uint16_t* dst);

    // Only the first `positions` positions of the outermost dimension of more than one position,
    // from a source that holds just those positions of the source dimension it walks (laid out
    // with the strides of the gather's own source shape): positions * (destination elements per
    // position) elements are written.
    void runPositions(uint64_t positions, const uint16_t* src, uint16_t* dst);

private:
    struct Dim {
        uint64_t extent;
        uint64_t stride;  // source elements per position
        uint64_t step;
        uint64_t block;  // destination elements per position
        uint32_t source;
    };

    template <class T>
    void runAll(const T* src, T* dst);
    template <class T>
    T* fill(std::size_t d, const T* s, T* out);
    uint64_t validCount(const Dim& d) const;

    std::vector<Dim> dims_;  // the destination's dimensions of more than one position
    std::vector<uint64_t> limits_;
    std::vector<uint64_t> coords_;
    uint64_t total_ = 0;
};

}  // namespace ostrelrt
