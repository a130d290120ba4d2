#pragma once

// AVX-512 definitions behind copy_region_convert_runs.h and hcwnc_bf16_to_nchw_float.h. Plain
// declarations only; callers check the processor flags first.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

void widenBf16RunAvx512(const uint16_t* src, float* dst, std::size_t count);
void dequantizeInt8RunAvx512(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale);

// hcwncBf16ToNchwFloat for one batch (Nh = Nc = 1) and blocks of 4 or 8 channels.
void hcwncBf16ToNchwFloatAvx512(const uint16_t* src, float* dst, std::size_t ch, std::size_t hh, std::size_t wh,
                                std::size_t blk, std::size_t cc, std::size_t hc, std::size_t wc);

}  // namespace ostrelrt
