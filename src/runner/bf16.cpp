#include "runner/bf16.h"

#include <xmmintrin.h>

#include <cstring>
#include <stdexcept>

#include "runner/avx512/bf16_avx512.h"
#include "runner/cpu_features.h"
#include "runner/rounding_mode.h"

namespace ostrelrt {
namespace {

// Destinations at least this large are written with stores that bypass the caches: they no
// longer fit beside their source in the caches, and the bytes go to the device next. Smaller
// ones stay cached, where non-temporal stores would only add a trip to memory.
constexpr std::size_t kStreamingMinBytes = std::size_t(4) << 20;

constexpr std::size_t kBlock = kBf16BlockValues;
constexpr std::size_t kStoreAlign = kBf16BlockAlignment;

uint32_t bitsOf(const float* p) {
    uint32_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

struct RoundNearestEven {
    static uint16_t convert(uint32_t x) {
        const uint32_t lsb = (x >> 16) & 1u;
        const uint32_t r = (x + 0x7FFFu + lsb) >> 16;
        return static_cast<uint16_t>(r < 0xFF7Fu ? r : 0xFF7Fu);
    }
    static void kernel(const float* src, uint16_t* dst, std::size_t blocks, bool streaming) {
        floatToBf16RoundNearestEvenAvx512(src, dst, blocks, streaming);
    }
};

struct Truncate {
    static uint16_t convert(uint32_t x) {
        const uint32_t r = x >> 16;
        return static_cast<uint16_t>(r < 0xFF00u ? r : 0xFF00u);
    }
    static void kernel(const float* src, uint16_t* dst, std::size_t blocks, bool streaming) {
        floatToBf16TruncateAvx512(src, dst, blocks, streaming);
    }
};

template <class Rule>
void narrowPlain(const float* src, uint16_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = Rule::convert(bitsOf(src + i));
}

// A plain head up to the destination's 64-byte boundary, whole vector blocks, a plain tail.
// The head and the tail give the same bytes the blocks would, so where the boundaries fall
// changes nothing but speed.
template <class Rule>
void narrow(const float* src, uint16_t* dst, std::size_t count) {
    std::size_t done = 0;
    const std::size_t misalignment = reinterpret_cast<uintptr_t>(dst) % kStoreAlign;
    if (cpuHasAvx512Base && count >= kBlock && misalignment % sizeof(uint16_t) == 0) {
        const std::size_t head = misalignment == 0 ? 0 : (kStoreAlign - misalignment) / sizeof(uint16_t);
        const std::size_t blocks = (count - head) / kBlock;  // count >= 64 > 31 >= head
        if (blocks > 0) {
            narrowPlain<Rule>(src, dst, head);
            Rule::kernel(src + head, dst + head, blocks, count * sizeof(uint16_t) >= kStreamingMinBytes);
            done = head + blocks * kBlock;
        }
    }
    narrowPlain<Rule>(src + done, dst + done, count - done);
    // Non-temporal stores become visible to other threads only after a fence.
    _mm_sfence();
}

}  // namespace

void bf16ToFloat(const uint16_t* src, float* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t x = static_cast<uint32_t>(src[i]) << 16;
        std::memcpy(dst + i, &x, sizeof x);
    }
}

void floatToBf16RoundNearestEven(const float* src, uint16_t* dst, std::size_t count) {
    narrow<RoundNearestEven>(src, dst, count);
}

void floatToBf16Truncate(const float* src, uint16_t* dst, std::size_t count) { narrow<Truncate>(src, dst, count); }

void floatToBf16(const float* src, uint16_t* dst, std::size_t count, int mode) {
    switch (mode) {
        case RoundingMode::Rounding:
            floatToBf16RoundNearestEven(src, dst, count);
            return;
        case RoundingMode::Truncate:
            floatToBf16Truncate(src, dst, count);
            return;
        default:
            throw std::invalid_argument("Invalid rounding mode");
    }
}

}  // namespace ostrelrt
