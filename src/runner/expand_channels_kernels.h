#pragma once

// Row kernels behind the channel expansion. Each converts the whole vector steps at the start
// of one row of `pixels` pixels and returns how many pixels it did; the caller finishes the
// row. `srcAvail` is the number of readable source bytes from `src` on: a step whose load
// would pass it loads only the bytes it consumes. Callers check the processor flags first.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

uint32_t expandRow1to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels);
uint32_t expandRow2to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels);
uint32_t expandRow3to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels, std::size_t srcAvail);
// AVX-512 VBMI (src/runner/avx512).
uint32_t expandRow3to4Vbmi(const uint8_t* src, uint8_t* dst, uint32_t pixels, std::size_t srcAvail);

}  // namespace ostrelrt
