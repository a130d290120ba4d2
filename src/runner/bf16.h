#pragma once

// The one narrowing (fp32 to bf16) and the one widening (bf16 to fp32) of the library. Both
// work on bit patterns with integer rules, so every pattern (NaN payloads, infinities,
// subnormals) has one defined result, whichever path runs. The processor's own bf16
// conversion instruction is not used: it treats subnormal inputs as zero and rounds overflow
// and NaNs differently.
//
// Rounding, per element of pattern x: min((x + 0x7FFF + bit 16 of x) mod 2^32 >> 16, 0xFF7F).
// Truncation: min(x >> 16, 0xFF00). The clamps compare unsigned patterns, so they only lower
// results whose sign bit is set.
//
// No alignment is required of either buffer; the buffers must not overlap. The narrowing
// conversions may run concurrently on distinct buffers.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// dst[i] = src[i] << 16, as 32-bit patterns.
void bf16ToFloat(const uint16_t* src, float* dst, std::size_t count);

// RoundingMode::Rounding (0) or RoundingMode::Truncate (1); any other mode throws
// std::invalid_argument ("Invalid rounding mode") and writes nothing.
void floatToBf16(const float* src, uint16_t* dst, std::size_t count, int mode);

void floatToBf16RoundNearestEven(const float* src, uint16_t* dst, std::size_t count);
void floatToBf16Truncate(const float* src, uint16_t* dst, std::size_t count);

}  // namespace ostrelrt
