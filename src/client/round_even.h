#pragma once

namespace ostrelrt {

// The integral value nearest to x, halfway cases to the even neighbour (C23 roundeven).
// Computed on the bit pattern, so the processor's rounding mode plays no part; NaNs,
// infinities and zeros come back unchanged, and values that round to zero keep their sign.
float roundEvenFloat(float x) noexcept;

}  // namespace ostrelrt
