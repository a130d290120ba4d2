// In-place channel compaction by 32-byte byte permutes (AVX-512 VBMI, 256-bit lanes).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "runner/unpad_channels_kernels.h"

namespace ostrelrt {

namespace {

struct Row {
    std::size_t src;   // offset of the row's first pixel
    std::size_t dst;   // offset of its compact destination
    std::size_t next;  // first source byte still to be read after this row
};

// A row may run by vector steps when every 32-byte load stays inside the tensor and no 32-byte
// store reaches a source byte that a later step or row still reads. With valid strides this
// holds for every kernel whose step consumes all 32 bytes it loads; the 10-of-12 kernel
// consumes 24, so its first row, rows of two pixels followed closely by the next row, and the
// last rows near the end of the tensor are moved by plain copies.
bool vectorStepsAreSafe(const Row& r, std::size_t steps, std::size_t end, const UnpadPermuteRow& k) {
    if (steps == 0) return false;
    const std::size_t last = steps - 1;
    if (r.src + last * k.loadStep + 32 > end) return false;
    // Step s stores up to dst + s*kept + 32; step s + 1 loads from src + (s+1)*load. With
    // load >= kept the tightest pair is the first.
    if (steps >= 2 && r.dst + 32 > r.src + k.loadStep) return false;
    return r.dst + last * k.keptStep + 32 <= r.next;
}

inline __m256i keep(__m256i v, const UnpadPermuteRow& k, __m256i index) {
    return _mm256_maskz_permutexvar_epi8(k.keepMask, index, v);
}

// Four steps load before they store: where the row is safe for single steps it is safe for
// this too, since no store of a step reaches the bytes a later step keeps.
void vectorRow(uint8_t* data, const Row& r, std::size_t steps, const UnpadPermuteRow& k, __m256i index) {
    const std::size_t load = k.loadStep, kept = k.keptStep;
    std::size_t s = 0;
    for (; s + 4 <= steps; s += 4) {
        const uint8_t* p = data + r.src + s * load;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + load));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * load));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * load));
        uint8_t* q = data + r.dst + s * kept;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), keep(v0, k, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + kept), keep(v1, k, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 2 * kept), keep(v2, k, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 3 * kept), keep(v3, k, index));
    }
    for (; s < steps; ++s) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + r.src + s * load));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + r.dst + s * kept), keep(v, k, index));
    }
}

// Byte by byte towards the start of the buffer: safe where destination and source overlap.
void plainRow(uint8_t* data, const Row& r, std::size_t w, const UnpadPermuteRow& k) {
    std::size_t d = r.dst;
    for (std::size_t p = 0; p < w; ++p) {
        const std::size_t s = r.src + p * k.groupBytes;
        for (std::size_t c = 0; c < k.channels; ++c) data[d++] = data[s + c];
    }
}

}  // namespace

void unpadChannelsPermuteAvx512(uint8_t* data, uint32_t n, uint32_t h, uint32_t w, uint32_t sN, uint32_t sH,
                                const UnpadPermuteRow& k) {
    if (n == 0 || h == 0 || w == 0) return;
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.index));
    const std::size_t end = std::size_t{n - 1} * sN + std::size_t{h - 1} * sH + std::size_t{w} * k.groupBytes;
    const std::size_t steps = w / k.pixelsPerStep;
    const std::size_t rowBytes = std::size_t{w} * k.channels;
    std::size_t dst = 0;
    for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t src = b * sN + y * sH;
            const std::size_t next = y + 1 < h ? src + sH : (b + 1 < n ? (b + 1) * sN : end);
            const Row r{src, dst, next};
            if (vectorStepsAreSafe(r, steps, end, k)) {
                vectorRow(data, r, steps, k, index);
            } else {
                plainRow(data, r, w, k);
            }
            dst += rowBytes;
        }
    }
}

}  // namespace ostrelrt
