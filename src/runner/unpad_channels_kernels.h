#pragma once

// The byte-permute compaction behind unpad_channels.h. Plain declarations only: the definition
// is built with AVX-512 flags and runs only after the caller checked the processor flags.

#include <cstdint>

namespace ostrelrt {

// One kernel's table row.
struct UnpadPermuteRow {
    uint32_t channels;       // C, bytes kept per pixel
    uint32_t groupBytes;     // sW, bytes per padded pixel
    uint32_t pixelsPerStep;  // W must be a multiple of it
    uint32_t loadStep;       // source advance per step (pixelsPerStep * groupBytes)
    uint32_t keptStep;       // destination advance per step (pixelsPerStep * channels)
    uint32_t keepMask;       // destination bytes the permute keeps (the rest become zero)
    uint8_t index[32];       // source byte of each destination byte in a 32-byte step
};

// Compacts the rows (n, h) of an {N, H, W, C} tensor with strides {sN, sH, groupBytes, 1} in
// place, rows in order, W a multiple of pixelsPerStep. Reads and writes only the first
// (N-1)*sN + (H-1)*sH + W*groupBytes bytes of data.
void unpadChannelsPermuteAvx512(uint8_t* data, uint32_t n, uint32_t h, uint32_t w, uint32_t sN, uint32_t sH,
                                const UnpadPermuteRow& row);

}  // namespace ostrelrt
