#pragma once

// How the float and 8-bit run paths move a tensor between its CPU layout and its hardware
// layout, worked out from the two `TensorLayout`s before anything is converted. A plan that
// cannot describe one tensor in both layouts is rejected here, with the descriptor's fault
// named (OstrelRTException), or with the layouts' own std::out_of_range for a letter that a
// format lacks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/gather.h"
#include "runner/tensor_descriptor.h"
#include "runner/tensor_layout.h"

namespace ostrelrt {

// What the float and 8-bit paths read of one tensor descriptor, once per call.
struct DescribedTensor {
    TensorLayout cpu;
    TensorLayout hw;
    std::string cpuDtype;
    std::string hwDtype;
    double scale;
    int zeroPoint;
};

DescribedTensor describe(const TensorDescriptor& descriptor);

// An input: its compact CPU tensor, zero padded to the hardware extents and re-laid from the
// CPU format into the hardware format.
//
// Padding, per CPU dimension: "NCHW" and "NHWC" (and, 16-bit, "NHW") take the hardware layout's
// batch, channel, height and width sizes in their own order; any other CPU format takes, per
// CPU position, the hardware extent of its letter (blocks folded in). Re-layout: equal formats
// keep the order; "NCHW" into "HCWNC4"/"HCWNC8" splits the channels into blocks in the order H,
// C/blk, W, N, blk; into another blocked format the split letter becomes its block index and
// the last hardware dimension; otherwise the dimensions are permuted by letter.
struct InputLayoutPlan {
    Gather gather;                         // compact CPU tensor to staged tensor
    std::vector<std::size_t> stagedShape;  // the staged tensor's shape, hardware order
    bool identity = false;                 // staged bytes are the CPU tensor's bytes
    bool padRows = false;                  // 8-bit "NCHW"/"NHWC" padding without re-layout
    std::vector<uint32_t> paddedShape;     // for padRows: padToShape's padded shape...
    std::vector<uint32_t> region;          // ...and region
};

// `wide`: a 16-bit ("bf16") staged tensor, else 8-bit. Throws, besides the faults above,
// std::invalid_argument "paddedShape[0] != 1 is not supported!" for an 8-bit "NCHW" or "NHWC"
// input whose hardware batch is not 1.
InputLayoutPlan planInputLayout(const TensorLayout& cpu, const TensorLayout& hw, bool wide, uint32_t index);

// An output: its hardware tensor brought into CPU letter order, uncropped. A blocked hardware
// format first folds its block dimension back into its letter. The converted tensor has the CPU
// rank and at least the CPU extents.
struct OutputRelayoutPlan {
    Gather gather;  // staged hardware tensor to converted tensor
    std::vector<uint32_t> convertedShape;
};

OutputRelayoutPlan planOutputRelayout(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index);

// An output that a crop loop reads by batch, channel, height and width sizes: the CPU sizes
// must describe the whole CPU tensor, the hardware loop must walk exactly the hardware tensor
// (`hardwareWalked` elements) and every CPU size must lie inside the hardware one (channels
// inside `channelReach`).
void checkCropSizes(const TensorLayout& cpu, const TensorLayout& hw, uint64_t hardwareWalked, uint64_t channelReach,
                    uint32_t index);

// An output copied region by region in one format: the same rank, every hardware extent at
// least the CPU one.
void checkSameFormatRegion(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index);

}  // namespace ostrelrt
