#pragma once

namespace ostrelrt {

// The fp32-to-bf16 conversion, from option "bfloat16_conversion_mode"; held as an int.
struct RoundingMode {
    enum : int {
        Rounding = 0,  // to nearest, ties to even
        Truncate = 1,  // drop the low 16 bits
    };
};

}  // namespace ostrelrt
