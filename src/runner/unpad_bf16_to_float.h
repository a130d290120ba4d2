#pragma once

// Padded NHW bf16 hardware outputs to compact NHW fp32.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// `src` holds Nh x Hh x Wh bf16 values; `dst` receives, in row-major order, the widened
// elements (n, h, w) with n < Nc, h < Hc and w < Wc: the compact Nc x Hc x Wc tensor when each
// CPU extent is at most its hardware extent. Source and destination do not overlap. Rows are
// widened by widenBf16Run (512-bit when the processor has AVX-512, plain otherwise).
void unpadBf16ToFloat(const uint16_t* src, float* dst, std::size_t nh, std::size_t hh, std::size_t wh, std::size_t nc,
                      std::size_t hc, std::size_t wc);

}  // namespace ostrelrt
