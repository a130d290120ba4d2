/*
 * Keeps the leading batches, rows and columns of a padded tensor, widening row by row into a
 * gapless output.
 */
#include "runner/unpad_bf16_to_float.h"

#include "runner/copy_region_convert_runs.h"

namespace ostrelrt {

void unpadBf16ToFloat(const uint16_t* src, float* dst, std::size_t nh, std::size_t hh, std::size_t wh, std::size_t nc,
                      std::size_t hc, std::size_t wc) {
    const std::size_t batches = nc < nh ? nc : nh;
    const std::size_t rows = hc < hh ? hc : hh;
    const std::size_t width = wc < wh ? wc : wh;
    for (std::size_t n = 0; n < batches; ++n) {
        for (std::size_t h = 0; h < rows; ++h) {
            // Source rows are addressed by hardware extents: with hh 4 and wh 8, row (1, 2) starts
            // at element 48.
            widenBf16Run(src + (n * hh + h) * wh, dst, width);
            dst += width;
        }
    }
}

}  // namespace ostrelrt
