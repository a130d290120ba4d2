#pragma once

// Support for the kernel tests: buffers that fault or show damage when a kernel strays past
// them, and a switch of the processor flags to run the vector kernels or their fallbacks.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/cpu_features.h"

namespace ostrel_test {

// `size` bytes that end exactly where an inaccessible page begins: a read or write past the end
// faults. The bytes in front of them (to the start of the mapping) are a guard filled with a
// pattern; frontIntact() tells whether something wrote there.
class PageEndBuffer {
public:
    explicit PageEndBuffer(std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t usable = (size + 64 + page - 1) / page * page;
        mappingSize_ = usable + page;
        void* m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        mapping_ = static_cast<uint8_t*>(m);
        if (mprotect(mapping_ + usable, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        data_ = mapping_ + usable - size;
        std::memset(mapping_, kGuard, usable - size);
    }
    ~PageEndBuffer() { munmap(mapping_, mappingSize_); }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void assign(const std::vector<uint8_t>& bytes) {
        if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
    }
    std::vector<uint8_t> bytes(std::size_t n) const { return std::vector<uint8_t>(data_, data_ + n); }
    bool frontIntact() const {
        for (const uint8_t* p = mapping_; p < data_; ++p) {
            if (*p != kGuard) return false;
        }
        return true;
    }

private:
    static constexpr uint8_t kGuard = 0xA5;
    std::size_t size_;
    std::size_t mappingSize_ = 0;
    uint8_t* mapping_ = nullptr;
    uint8_t* data_ = nullptr;
};

// A destination of `count` elements between guard elements; the elements start as `fill`, so a
// kernel that leaves one unwritten shows.
template <typename T>
class GuardedDst {
public:
    GuardedDst(std::size_t count, T fill, T guard) : count_(count), guard_(guard), all_(count + 2 * kGuards, guard) {
        for (std::size_t i = 0; i < count; ++i) all_[kGuards + i] = fill;
    }
    T* data() { return all_.data() + kGuards; }
    std::vector<T> values() const {
        return std::vector<T>(all_.begin() + kGuards, all_.begin() + static_cast<std::ptrdiff_t>(kGuards + count_));
    }
    bool guardsIntact() const {
        for (std::size_t i = 0; i < kGuards; ++i) {
            if (!same(all_[i], guard_) || !same(all_[kGuards + count_ + i], guard_)) return false;
        }
        return true;
    }

private:
    static bool same(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }
    static constexpr std::size_t kGuards = 64;
    std::size_t count_;
    T guard_;
    std::vector<T> all_;
};

inline std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    // No zeros: a byte that should have been copied but was zero-filled shows.
    for (auto& b : v) b = b == 0 ? 1 : b;
    return v;
}

// One setting of the processor flags.
struct FlagMode {
    std::string name;
    bool avx, avx2, vbmi2, avx512Base;
    // The byte-permute kernels of padding and unpadding.
    bool vbmiKernels() const { return avx2 && vbmi2 && avx512Base; }
};

// Test output names the setting instead of dumping its bytes.
inline void PrintTo(const FlagMode& mode, std::ostream* os) { *os << mode.name; }

// Every setting the kernel tests run in: nothing (the plain fallbacks), AVX alone, AVX2 without
// AVX-512, AVX-512 with AVX2 or VBMI2 cleared, and everything. Names are test-name safe.
inline std::vector<FlagMode> allFlagModes() {
    return {{"plain", false, false, false, false}, {"avx", true, false, false, false},
            {"avx2", true, true, false, false},    {"no_vbmi2", true, true, false, true},
            {"no_avx2", true, false, true, true},  {"all", true, true, true, true}};
}

// Why this process cannot run `mode` (empty when it can): a flag the processor lacks. The flags
// are read once, after the test main has applied the processor setting (which reports the
// emulated kernels' features as present in the emulated build).
inline std::string unrunnableReason(const FlagMode& mode) {
    static const bool avx = ostrelrt::cpuHasAvx, avx2 = ostrelrt::cpuHasAvx2, vbmi2 = ostrelrt::cpuHasAvx512Vbmi2,
                      base = ostrelrt::cpuHasAvx512Base;
    std::string missing;
    const auto need = [&](bool wanted, bool present, const char* name) {
        if (wanted && !present) missing += missing.empty() ? name : std::string(", ") + name;
    };
    need(mode.avx, avx, "AVX");
    need(mode.avx2, avx2, "AVX2");
    need(mode.vbmi2, vbmi2, "AVX-512 VBMI2");
    need(mode.avx512Base, base, "the AVX-512 base (F, BW, DQ, VL and the ZMM state)");
    // The emulated build claims AVX2 for the emulated kernels, but the AVX2 kernels outside
    // avx512/ run natively: without AVX-512 in the mode, they are the ones that run.
    static const bool nativeAvx2 = __builtin_cpu_supports("avx2");
    need(mode.avx2 && !mode.avx512Base, nativeAvx2, "AVX2 natively");
    if (missing.empty()) return "";
    return "flags '" + mode.name + "' need what this processor lacks: " + missing +
           " (a build with -DOSTREL_SIMD_EMULATION=ON runs the AVX-512 kernels emulated)";
}

// A test of `Fixture` in one flag setting (the parameter), skipped with the reason where this
// processor cannot run it.
template <class Fixture>
class WithFlagModes : public Fixture, public ::testing::WithParamInterface<FlagMode> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        const std::string why = unrunnableReason(this->GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

using FlagModeTest = WithFlagModes<::testing::Test>;

// Sets the flags for its lifetime and restores the detected ones afterwards.
class ScopedFlags {
public:
    explicit ScopedFlags(const FlagMode& m)
        : avx_(ostrelrt::cpuHasAvx),
          avx2_(ostrelrt::cpuHasAvx2),
          vbmi2_(ostrelrt::cpuHasAvx512Vbmi2),
          base_(ostrelrt::cpuHasAvx512Base) {
        ostrelrt::cpuHasAvx = m.avx;
        ostrelrt::cpuHasAvx2 = m.avx2;
        ostrelrt::cpuHasAvx512Vbmi2 = m.vbmi2;
        ostrelrt::cpuHasAvx512Base = m.avx512Base;
    }
    ~ScopedFlags() {
        ostrelrt::cpuHasAvx = avx_;
        ostrelrt::cpuHasAvx2 = avx2_;
        ostrelrt::cpuHasAvx512Vbmi2 = vbmi2_;
        ostrelrt::cpuHasAvx512Base = base_;
    }
    ScopedFlags(const ScopedFlags&) = delete;
    ScopedFlags& operator=(const ScopedFlags&) = delete;

private:
    bool avx_, avx2_, vbmi2_, base_;
};

}  // namespace ostrel_test

// Instantiates a FlagModeTest suite over every flag setting.
#define OSTREL_INSTANTIATE_FLAG_MODES(suite)                            \
    INSTANTIATE_TEST_SUITE_P(                                           \
        Flags, suite, ::testing::ValuesIn(ostrel_test::allFlagModes()), \
        [](const ::testing::TestParamInfo<ostrel_test::FlagMode>& info) { return info.param.name; })
