/*
 * Picks, for each run, between the AVX-512 kernel and the plain loop according to the processor
 * flag.
 */
#include "runner/copy_region_convert_runs.h"

#include <cstring>

#include "runner/copy_region_convert_kernels.h"
#include "runner/cpu_features.h"

namespace ostrelrt {

namespace {
bool haveAvx512Runs() { return cpuHasAvx512Base; }
}  // namespace

void widenBf16RunPlain(const uint16_t* src, float* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // 0x3F80 becomes 0x3F800000, the pattern of 1.0f; memcpy stores the bits without a numeric
        // conversion.
        const uint32_t bits = uint32_t{src[i]} << 16;
        std::memcpy(dst + i, &bits, sizeof bits);
    }
}

void dequantizeInt8RunPlain(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale) {
    // The sum needs more than 8 bits: -128 with zeroPoint -128 gives -256, which scale 0.5 turns
    // into -128.0f.
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(int32_t{src[i]} + zeroPoint) * scale;
}

void widenBf16Run(const uint16_t* src, float* dst, std::size_t count) {
    if (haveAvx512Runs()) return widenBf16RunAvx512(src, dst, count);
    widenBf16RunPlain(src, dst, count);
}

void dequantizeInt8Run(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale) {
    if (haveAvx512Runs()) return dequantizeInt8RunAvx512(src, dst, count, zeroPoint, scale);
    dequantizeInt8RunPlain(src, dst, count, zeroPoint, scale);
}

}  // namespace ostrelrt
