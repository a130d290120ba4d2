#pragma once

// Byte-permute kernels that keep the first 1, 3 or 10 channels of every pixel group of a
// four-dimensional 8-bit tensor {N, H, W, C} in place (AVX-512 VBMI, 256-bit lanes). Each takes
// the arguments of unpadInPlace (unpad_in_place.h) and gives the same bytes as
// unpadInPlace4dPlain, which it falls back to when the processor flags are clear or the tensor
// does not fit its table row. A row whose 32-byte loads would pass the end of the tensor, or
// whose 32-byte stores would reach source bytes not yet read, is moved by plain copies.

#include <cstdint>
#include <vector>

namespace ostrelrt {

// Kernel rows in dispatch order.
enum class UnpadKernel {
    None,
    Channels1of4,
    Channels1of8,
    Channels1of16,
    Channels3of4,
    Channels3of8,
    Channels10of12,
    Channels3of16,
};

// The kernel unpadInPlace4d hands {N, H, W, C} with strides {sN, sH, sW, sC} to: the first row
// whose C and sW match and whose width multiple divides W (W at least that multiple), when
// sC = 1 and the AVX2, AVX-512 VBMI2 and AVX-512 base flags are set; else None.
UnpadKernel selectUnpadKernel(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides);

// Runs `kernel` (None: the plain paths).
void runUnpadKernel(UnpadKernel kernel, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides,
                    uint8_t* data);

void unpadChannels1of4(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels1of8(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels1of16(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels3of4(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels3of8(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels10of12(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);
void unpadChannels3of16(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);

}  // namespace ostrelrt
