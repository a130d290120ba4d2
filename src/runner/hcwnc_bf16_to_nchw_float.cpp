/*
 * Unpacks blocked bf16 values into a compact fp32 tensor, dropping the padding on the way. The
 * entry point picks the AVX-512 kernel for one batch in blocks of 4 or 8 and otherwise runs the
 * plain walk, which visits the source in storage order and computes each kept element's
 * destination index.
 */
#include "runner/hcwnc_bf16_to_nchw_float.h"

#include <cstring>
#include <stdexcept>

#include "runner/copy_region_convert_kernels.h"
#include "runner/cpu_features.h"

namespace ostrelrt {

void hcwncBf16ToNchwFloatPlain(const uint16_t* src, float* dst, std::size_t nh, std::size_t ch, std::size_t hh,
                               std::size_t wh, std::size_t blk, std::size_t nc, std::size_t cc, std::size_t hc,
                               std::size_t wc) {
    if (blk == 0) throw std::invalid_argument("hcwncBf16ToNchwFloat: the block size must not be 0");
    const std::size_t blocks = ch / blk;
    std::size_t i = 0;
    for (std::size_t h = 0; h < hh; ++h) {
        for (std::size_t cb = 0; cb < blocks; ++cb) {
            for (std::size_t w = 0; w < wh; ++w) {
                for (std::size_t n = 0; n < nh; ++n) {
                    // `i` advances for padding elements too, which keeps it in step with the
                    // source order.
                    for (std::size_t k = 0; k < blk; ++k, ++i) {
                        const std::size_t c = cb * blk + k;
                        if (n < nc && h < hc && w < wc && c < cc) {
                            // A bf16 value is the upper half of an fp32 value: 0x3F80 becomes
                            // 0x3F800000, which is 1.0f.
                            const uint32_t bits = uint32_t{src[i]} << 16;
                            std::memcpy(dst + ((n * cc + c) * hc + h) * wc + w, &bits, sizeof bits);
                        }
                    }
                }
            }
        }
    }
}

void hcwncBf16ToNchwFloat(const uint16_t* src, float* dst, std::size_t nh, std::size_t ch, std::size_t hh,
                          std::size_t wh, std::size_t blk, std::size_t nc, std::size_t cc, std::size_t hc,
                          std::size_t wc) {
    // The kernel takes no batch arguments, so both counts are checked here.
    const bool oneBatch = nh == 1 && nc >= 1;
    if (cpuHasAvx512Base && oneBatch && (blk == 4 || blk == 8)) {
        return hcwncBf16ToNchwFloatAvx512(src, dst, ch, hh, wh, blk, cc, hc, wc);
    }
    hcwncBf16ToNchwFloatPlain(src, dst, nh, ch, hh, wh, blk, nc, cc, hc, wc);
}

}  // namespace ostrelrt
