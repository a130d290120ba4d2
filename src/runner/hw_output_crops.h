#pragma once

// The crop loops of 8-bit hardware outputs read in CPU "NCHW" order: each visits every element
// (n, c, h, w) of the CPU sizes once, in NCHW order, with its position in the hardware tensor.
// The callers have checked the sizes (checkCropSizes), so every position lies inside both.

#include <cstdint>

namespace ostrelrt {

struct NchwSizes {
    uint64_t n = 1, c = 1, h = 1, w = 1;
};

// Hardware [H][C/blk][W][N][blk]: channel c is block c / blk, position c % blk.
template <class Visit>
void forEachBlockedElement(const NchwSizes& cpu, const NchwSizes& hw, uint64_t blk, Visit visit) {
    const uint64_t blocks = hw.c / blk;
    uint64_t d = 0;
    for (uint64_t n = 0; n < cpu.n; ++n) {
        for (uint64_t c = 0; c < cpu.c; ++c) {
            const uint64_t cb = c / blk, k = c % blk;
            for (uint64_t h = 0; h < cpu.h; ++h) {
                for (uint64_t w = 0; w < cpu.w; ++w) visit(d++, (((h * blocks + cb) * hw.w + w) * hw.n + n) * blk + k);
            }
        }
    }
}

// Hardware [N][H][W][C].
template <class Visit>
void forEachNhwcElement(const NchwSizes& cpu, const NchwSizes& hw, Visit visit) {
    uint64_t d = 0;
    for (uint64_t n = 0; n < cpu.n; ++n) {
        for (uint64_t c = 0; c < cpu.c; ++c) {
            for (uint64_t h = 0; h < cpu.h; ++h) {
                for (uint64_t w = 0; w < cpu.w; ++w) visit(d++, ((n * hw.h + h) * hw.w + w) * hw.c + c);
            }
        }
    }
}

}  // namespace ostrelrt
