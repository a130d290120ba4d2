/*
 * Removes the padding bytes between pixels of a four-dimensional byte tensor, in place. A table
 * ties each kernel to the geometry its byte permute handles. Selection returns the kernel whose
 * row matches the shape and strides, and running it tests the processor and the geometry again
 * before the AVX-512 code is entered. Everything that does not match goes to the plain loop, so a
 * caller may name a kernel without having selected it first.
 */
#include "runner/unpad_channels.h"

#include <cstddef>

#include "runner/cpu_features.h"
#include "runner/unpad_channels_kernels.h"
#include "runner/unpad_in_place.h"

namespace ostrelrt {

namespace {

// Pairs a kernel's name with the permute parameters that both the geometry test and the AVX-512
// routine use.
struct KernelEntry {
    UnpadKernel kernel;
    UnpadPermuteRow row;
};

// Unlisted index entries are 0; their bytes are zeroed by the mask.
const KernelEntry kKernels[] = {
    {UnpadKernel::Channels1of4, {1, 4, 8, 32, 8, 0xFFu, {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C}}},
    {UnpadKernel::Channels1of8, {1, 8, 4, 32, 4, 0xFu, {0x00, 0x08, 0x10, 0x18}}},
    {UnpadKernel::Channels1of16, {1, 16, 2, 32, 2, 0x3u, {0x00, 0x10}}},
    {UnpadKernel::Channels3of4,
     {3, 4, 8, 32, 24, 0xFFFFFFu, {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x0E,
                                   0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A, 0x1C, 0x1D, 0x1E}}},
    {UnpadKernel::Channels3of8,
     {3, 8, 4, 32, 12, 0xFFFu, {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12, 0x18, 0x19, 0x1A}}},
    {UnpadKernel::Channels10of12,
     {10, 12, 2, 24, 20, 0xFFFFFu, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                    0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}}},
    {UnpadKernel::Channels3of16, {3, 16, 2, 32, 6, 0x3Fu, {0x00, 0x01, 0x02, 0x10, 0x11, 0x12}}},
};

// The byte permute needs AVX-512 besides the two flags the dispatch names; the base flag also
// says that the operating system saves the AVX-512 registers.
bool haveKernels() { return cpuHasAvx2 && cpuHasAvx512Vbmi2 && cpuHasAvx512Base; }

// The last dimension must be contiguous channels, and the pixel stride must equal the padded
// group. The pixel count has to be a whole number of steps because the permute has no tail here:
// at 8 pixels per step 224 fits and 220 does not. The minimum also rules out zero pixels, which
// the remainder test alone would accept.
bool fits(const UnpadPermuteRow& row, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides) {
    return shape.size() == 4 && strides.size() == 4 && strides[3] == 1 && shape[3] == row.channels &&
           strides[2] == row.groupBytes && shape[2] >= row.pixelsPerStep && shape[2] % row.pixelsPerStep == 0;
}

void runEntry(const KernelEntry& entry, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides,
              uint8_t* data) {
    // The processor test comes with the geometry test because the named entry points below arrive
    // here without any selection. Both must hold, since the permute routine is compiled for
    // instructions the processor may lack.
    if (haveKernels() && fits(entry.row, shape, strides)) {
        unpadChannelsPermuteAvx512(data, shape[0], shape[1], shape[2], strides[0], strides[1], entry.row);
    } else {
        unpadInPlace4dPlain(shape, strides, data);
    }
}

const KernelEntry& entryOf(UnpadKernel kernel) {
    for (const KernelEntry& e : kKernels) {
        if (e.kernel == kernel) return e;
    }
    return kKernels[0];  // not reached: every kernel but None has a row
}

}  // namespace

UnpadKernel selectUnpadKernel(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides) {
    // Without the instructions no kernel is offered, whatever the shape.
    if (!haveKernels()) return UnpadKernel::None;
    // The rows differ in channels or group size, so at most one can match and their order does not
    // affect the result.
    for (const KernelEntry& e : kKernels) {
        if (fits(e.row, shape, strides)) return e.kernel;
    }
    return UnpadKernel::None;
}

void runUnpadKernel(UnpadKernel kernel, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides,
                    uint8_t* data) {
    // None has no table row and must be handled before the look-up, which would otherwise return
    // the first entry.
    if (kernel == UnpadKernel::None) return unpadInPlace4dPlain(shape, strides, data);
    runEntry(entryOf(kernel), shape, strides, data);
}

// This and the following entry points fix the kernel, not the path: a tensor of another geometry
// is still handled, by the plain loop.
void unpadChannels1of4(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels1of4, shape, strides, data);
}
void unpadChannels1of8(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels1of8, shape, strides, data);
}
void unpadChannels1of16(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels1of16, shape, strides, data);
}
void unpadChannels3of4(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels3of4, shape, strides, data);
}
void unpadChannels3of8(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels3of8, shape, strides, data);
}
// A step covers two pixels, 24 bytes in and 20 out, so an odd pixel count takes the plain loop.
void unpadChannels10of12(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels10of12, shape, strides, data);
}
void unpadChannels3of16(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data) {
    runUnpadKernel(UnpadKernel::Channels3of16, shape, strides, data);
}

}  // namespace ostrelrt
