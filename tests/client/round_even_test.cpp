/*
 * Checks rounding to the nearest integer with ties to even, both in the internal function and in
 * the roundevenf that the shared library exports. Each goes through a table of edge cases and a
 * large sweep compared with the C library, under four rounding modes, because the result must not
 * depend on the mode in force. Results are compared as bit patterns, which tells -0 from 0 and
 * lets NaNs be compared.
 */
#include "client/round_even.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace {

using RoundFn = float (*)(float);

uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
float fromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct Mode {
    int mode;
    const char* name;
};
const Mode kModes[] = {{FE_TONEAREST, "FE_TONEAREST"},
                       {FE_UPWARD, "FE_UPWARD"},
                       {FE_DOWNWARD, "FE_DOWNWARD"},
                       {FE_TOWARDZERO, "FE_TOWARDZERO"}};

// Sets a rounding mode for a scope.
class RoundingMode {
public:
    // The old mode is saved before the new one is set and comes back when the scope ends, so later
    // tests on this thread are not affected.
    explicit RoundingMode(int mode) : saved_(std::fegetround()) { EXPECT_EQ(std::fesetround(mode), 0); }
    ~RoundingMode() { std::fesetround(saved_); }

private:
    int saved_;
};

struct Case {
    float in;
    float out;
};
const float kInf = std::numeric_limits<float>::infinity();
const float kMax = std::numeric_limits<float>::max();
const float kDenorm = std::numeric_limits<float>::denorm_min();
// Adding 0.5 and taking the floor would fail here: 0.49999997 + 0.5 rounds to 1 in float, but the
// answer is 0. From 8388608 (2^23) up, floats have no fraction and must come back unchanged;
// 8388607.5 is the last tie below it and goes to the even 8388608.
const Case kCases[] = {
    {2.5f, 2.0f},
    {3.5f, 4.0f},
    {-2.5f, -2.0f},
    {-3.5f, -4.0f},
    {0.5f, 0.0f},
    {-0.5f, -0.0f},
    {1.4f, 1.0f},
    {1.6f, 2.0f},
    {1.5f, 2.0f},
    {-1.5f, -2.0f},
    {0.0f, 0.0f},
    {-0.0f, -0.0f},
    {0.49999997f, 0.0f},
    {-0.49999997f, -0.0f},
    {0.50000006f, 1.0f},
    {-0.7f, -1.0f},
    {kDenorm, 0.0f},
    {-kDenorm, -0.0f},
    {2.4999998f, 2.0f},
    {2.5000002f, 3.0f},
    {4194302.5f, 4194302.0f},
    {4194303.5f, 4194304.0f},
    {8388606.5f, 8388606.0f},
    {8388607.5f, 8388608.0f},
    {-8388607.5f, -8388608.0f},
    {8388608.0f, 8388608.0f},
    {8388609.0f, 8388609.0f},
    {16777216.0f, 16777216.0f},
    {-16777218.0f, -16777218.0f},
    {kMax, kMax},
    {-kMax, -kMax},
    {kInf, kInf},
    {-kInf, -kInf},
    {7.0f, 7.0f},
    {-7.5f, -8.0f},
    {1e30f, 1e30f},
};

void expectTable(RoundFn round) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        RoundingMode mode(m.mode);
        // Reading the pointer through volatile keeps the compiler from working out the calls in
        // advance, under a mode other than the one just set.
        volatile RoundFn fn = round;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.in);
            EXPECT_EQ(bitsOf(fn(c.in)), bitsOf(c.out)) << fn(c.in);
        }
        // NaNs must come back bit for bit. The last pattern is a signalling NaN, which ordinary
        // arithmetic would turn into a quiet one.
        for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0x7f800001u}) {
            EXPECT_EQ(bitsOf(fn(fromBits(nan))), nan);
        }
    }
}

RoundFn internal() {
    return [](float x) { return ostrelrt::roundEvenFloat(x); };
}

// The export as the shared library itself provides it.
RoundFn sharedLibraryExport() {
    void* lib = dlopen(OSTRELRT_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return nullptr;
    // dlsym also searches the library's dependencies, so a missing export could resolve to the C
    // library's function. The dladdr check in the export test rules that out. The handle stays
    // open because the returned pointer leads into the library's code.
    return reinterpret_cast<RoundFn>(dlsym(lib, "roundevenf"));
}

TEST(RoundEven, TableUnderEveryRoundingMode) { expectTable(internal()); }

TEST(RoundEven, SharedLibraryExportIsItsOwnAndFollowsTheTable) {
    RoundFn fn = sharedLibraryExport();
    ASSERT_NE(fn, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &info), 0);
    EXPECT_TRUE(std::filesystem::equivalent(info.dli_fname, OSTRELRT_SHARED_LIBRARY)) << info.dli_fname;
    expectTable(fn);
}

// Values the sweep covers: a spread over every bit pattern, and the neighbourhood of every
// halfway point up to 4096 (where the tie rule matters).
std::vector<float> sweepValues() {
    std::vector<float> values;
    // The multiplier is odd, so the products modulo 2^32 are 2^21 distinct bit patterns. Some may
    // be NaN or infinity.
    for (uint32_t i = 0; i < (1u << 21); ++i) values.push_back(fromBits(i * 2654435761u));
    for (int n = 0; n < 4096; ++n) {
        const float half = static_cast<float>(n) + 0.5f;
        for (float v : {half, std::nextafter(half, 0.0f), std::nextafter(half, kInf), static_cast<float>(n)}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    return values;
}

// nearbyint under round-to-nearest is the same function, computed by the C library.
std::vector<uint32_t> reference(const std::vector<float>& values) {
    // nearbyint follows the current mode, so the reference is only right under round-to-nearest
    // and is computed before the sweep changes modes.
    RoundingMode mode(FE_TONEAREST);
    std::vector<uint32_t> out;
    out.reserve(values.size());
    for (float v : values) out.push_back(bitsOf(std::nearbyint(v)));
    return out;
}

TEST(RoundEven, SweepMatchesReferenceUnderEveryRoundingMode) {
    const std::vector<float> values = sweepValues();
    const std::vector<uint32_t> expected = reference(values);
    RoundFn exported = sharedLibraryExport();
    ASSERT_NE(exported, nullptr);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        RoundingMode mode(m.mode);
        volatile RoundFn fns[] = {internal(), exported};
        for (RoundFn fn : fns) {
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                const float v = values[i];
                const uint32_t got = bitsOf(fn(v));
                // A NaN is compared with its own input bits, not with the reference, because
                // nearbyint may quiet a signalling one.
                const bool same = std::isnan(v) ? got == bitsOf(v) : got == expected[i];
                // The first five mismatches per function and mode are printed; the rest are just
                // counted.
                if (!same && ++mismatches <= 5) ADD_FAILURE() << "roundeven(" << v << ") bits " << std::hex << got;
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

}  // namespace
