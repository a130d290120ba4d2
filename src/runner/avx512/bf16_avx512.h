#pragma once

// AVX-512 kernels of the bf16 narrowing. Call only when cpuHasAvx512Base is set.
//
// Each converts `blocks` blocks of 64 values from src (any alignment) to dst, which must be
// 64-byte aligned. With `streaming` the stores bypass the caches (non-temporal); the caller
// then issues a store fence before the data is handed on.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

inline constexpr std::size_t kBf16BlockValues = 64;
inline constexpr std::size_t kBf16BlockAlignment = 64;  // bytes, of dst

void floatToBf16RoundNearestEvenAvx512(const float* src, uint16_t* dst, std::size_t blocks, bool streaming);
void floatToBf16TruncateAvx512(const float* src, uint16_t* dst, std::size_t blocks, bool streaming);

}  // namespace ostrelrt
