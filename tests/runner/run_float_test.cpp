#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include <xtensor/xadapt.hpp>
#include <xtensor/xarray.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xpad.hpp>

#include "kernel_test_support.h"
#include "run_path_support.h"

namespace {

using namespace ostrel_test;
using ostrelrt::FloatView;
using ostrelrt::makeView;

constexpr const char* kFile = "src/runner/run_float.cpp";
constexpr const char* kChecks = "src/runner/run_checks.cpp";
constexpr const char* kPlans = "src/runner/relayout_plans.cpp";

// Floats of many magnitudes and low halves (ties included), a few non-finite ones.
std::vector<float> randomFloats(std::size_t n, uint32_t seed, float range = 300.0f) {
    // The generator is seeded by the caller, so a failing case can be repeated. Expectations are
    // derived from the generated values and do not depend on which numbers the distribution
    // yields.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-range, range);
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        v[k] = value(rng);
        // A low half of 0x8000 lies exactly midway between two bf16 neighbours: 0x3F808000 is
        // halfway between 0x3F80 and 0x3F81. The upper half stays random, so both even and odd
        // upper halves can meet the tie.
        if (k % 7 == 3) v[k] = floatOf((bitsOf(v[k]) & 0xFFFF0000u) | 0x8000u);  // a tie for bf16
        if (k % 11 == 5) v[k] = std::round(v[k] * 2.0f) / 2.0f;                  // a tie for x / 0.5
    }
    // Planted after the loop so that no later step alters them. Index 4 is used for NaN instead of
    // 3 because 3 holds a bf16 tie. Buffers of four elements or fewer stay finite.
    if (n > 4) {
        v[1] = std::numeric_limits<float>::infinity();
        v[2] = -std::numeric_limits<float>::infinity();
        v[4] = std::nanf("");
    }
    return v;
}

// Float views over caller buffers of the descriptors' CPU sizes.
struct CallerTensors {
    // The views point into the heap storage of these vectors, so a buffer must not be resized once
    // it has been added. Views are flat: only the element count reaches the runner, and the shape
    // comes from the descriptor.
    std::vector<std::vector<float>> buffers;
    std::vector<FloatView> views;
    void add(std::vector<float> data) {
        buffers.push_back(std::move(data));
        // Rebuilding the whole list keeps views[i] paired with buffers[i] in the order of the add
        // calls.
        views.clear();
        for (auto& b : buffers) views.push_back(makeView(b.data(), std::vector<std::size_t>{b.size()}));
    }
};

// What one caller element becomes before padding and re-layout, as bytes (int8) or
// bf16 patterns.
std::vector<uint16_t> convertedBf16(const std::vector<float>& x, bool truncate) {
    std::vector<uint16_t> v;
    for (float f : x) v.push_back(truncate ? narrowTruncating(f) : narrowRounding(f));
    return v;
}

// Clamping comes before the cast because converting an out-of-range double to int8_t is undefined.
// For example 200 + 3 = 203 becomes 127. A NaN would come out of the inner min as 127, so callers
// must replace it first.
int8_t saturated(double v) { return static_cast<int8_t>(std::max(-128.0, std::min(127.0, v))); }

std::vector<int8_t> converted8(const std::vector<float>& x, const TensorSpec& t) {
    std::vector<int8_t> v;
    if (t.hwDtype == "int8") {  // the caller's bytes as they are, shifted by the zero point
        const auto* bytes = reinterpret_cast<const int8_t*>(x.data());
        for (std::size_t k = 0; k < x.size(); ++k) v.push_back(saturated(static_cast<double>(bytes[k]) + t.zeroPoint));
        return v;
    }
    for (float f : x) {
        double q = (t.scale == 1.0 || t.scale < 0) ? std::trunc(double{f}) : std::round(double{f} / t.scale);
        if (std::isnan(q)) q = 0;
        v.push_back(saturated(q + t.zeroPoint));
    }
    return v;
}

// One input descriptor and the rounding setting passed to makeRunner. With a null rounding the
// bf16 expectation uses narrowRounding; only the text "truncate" switches it to narrowTruncating.
struct InputCase {
    std::string name;
    TensorSpec input;
    const char* rounding = nullptr;
};

class RunFloatInputs : public RunPathTest {};

// A one-output partition: HW bf16 of 4 elements, widened back unchanged.
const TensorSpec kPlainOutput{"HW", {1, 4}, "HW", {1, 4}, "bf16"};

class RunFloatInputsFlags : public ostrel_test::WithFlagModes<RunFloatInputs> {};

TEST_P(RunFloatInputsFlags, StagedTensorsHoldTheConvertedElementsAtTheirHardwarePlaces) {
    const FlagMode& mode = GetParam();
    const std::vector<InputCase> cases = {
        {"bf16 NCHW to NHWC, channels padded", {"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}}},
        {"bf16 truncated", {"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}}, "truncate"},
        {"bf16 NCHW to NHWC, wide rows (vector interleave)", {"NCHW", {1, 3, 3, 70}, "NHWC", {1, 3, 70, 4}}},
        {"bf16 NCHW to NHWC, one channel", {"NCHW", {1, 1, 2, 40}, "NHWC", {1, 2, 40, 4}}},
        {"bf16 NCHW to NHWC, several slabs", {"NCHW", {1, 3, 41, 70}, "NHWC", {1, 41, 70, 4}}},
        {"bf16 NCHW to NHWC, several slabs, rows padded", {"NCHW", {1, 2, 70, 60}, "NHWC", {1, 75, 64, 4}}},
        {"bf16 NCHW to HCWNC4, channels padded to 8", {"NCHW", {1, 6, 2, 3}, "HCWNC4", {2, 2, 3, 1, 4}}},
        {"bf16 NCHW to HCWNC4, four channels in one block", {"NCHW", {1, 4, 2, 35}, "HCWNC4", {2, 1, 35, 1, 4}}},
        {"bf16 NCHW to HCWNC4, two batches", {"NCHW", {2, 4, 2, 2}, "HCWNC4", {2, 1, 2, 2, 4}}},
        {"bf16 NCHW to HCWNC4, height padded too", {"NCHW", {1, 3, 2, 2}, "HCWNC4", {3, 1, 2, 1, 4}}},
        {"bf16 NCHW to HCWNC8", {"NCHW", {1, 3, 2, 3}, "HCWNC8", {2, 1, 3, 1, 8}}},
        {"bf16 NCHW padded in every dimension", {"NCHW", {1, 3, 3, 5}, "NCHW", {2, 4, 4, 6}}},
        {"bf16 NHWC padded", {"NHWC", {1, 2, 3, 3}, "NHWC", {1, 2, 4, 4}}},
        {"bf16 NHW padded", {"NHW", {1, 3, 5}, "NHW", {1, 4, 8}}},
        {"bf16 HW padded by letter extents", {"HW", {3, 5}, "HW", {4, 8}}},
        {"bf16 NHWC to NCHW", {"NHWC", {1, 2, 2, 3}, "NCHW", {1, 4, 2, 2}}},
        {"bf16 NHWC to HCWNC4 (blocked by letter)", {"NHWC", {1, 2, 2, 6}, "HCWNC4", {2, 2, 2, 1, 4}}},
        {"bf16 HW to WH", {"HW", {3, 5}, "WH", {6, 3}}},
        {"bf16 unchanged", {"NCHW", {1, 2, 3, 4}, "NCHW", {1, 2, 3, 4}}},
        {"int8 bytes NHWC, channels padded (channel expansion)",
         {"NHWC", {1, 2, 16, 3}, "NHWC", {1, 2, 16, 4}, "int8"}},
        {"int8 bytes shifted by the zero point",
         {"NHWC", {1, 2, 16, 3}, "NHWC", {1, 2, 16, 4}, "int8", "fp32", 1.0, 5}},
        {"int8 bytes shifted by a large zero point, saturated",
         {"NHWC", {1, 2, 16, 3}, "NHWC", {1, 2, 16, 4}, "int8", "fp32", 1.0, 100}},
        {"int8 bytes shifted down, saturated", {"HW", {4, 8}, "HW", {4, 8}, "int8", "fp32", 1.0, -100}},
        {"int8 bytes NCHW to NHWC", {"NCHW", {1, 3, 4, 4}, "NHWC", {1, 4, 4, 4}, "int8"}},
        {"int8 bytes unchanged", {"NCHW", {1, 3, 4, 4}, "NCHW", {1, 3, 4, 4}, "int8"}},
        {"quantised, scale 0.5 and zero point 3", {"NCHW", {1, 3, 2, 2}, "NCHW", {1, 3, 2, 2}, "fp32", "fp32", 0.5, 3}},
        {"quantised, scale 1 truncates, padded",
         {"NHWC", {1, 2, 3, 3}, "NHWC", {1, 2, 3, 4}, "uint8", "fp32", 1.0, -2}},
        {"quantised, negative scale truncates", {"HW", {3, 5}, "HW", {4, 8}, "fp32", "fp32", -2.0, 0}},
        {"quantised NCHW to HCWNC4", {"NCHW", {1, 6, 2, 3}, "HCWNC4", {2, 2, 3, 1, 4}, "fp32", "fp32", 0.25, 1}},
    };
    uint32_t seed = 7;
    {
        ScopedFlags flags(mode);
        for (const InputCase& c : cases) {
            SCOPED_TRACE(mode.name + ": " + c.name);
            const TensorSpec& t = c.input;
            auto runner = makeRunner(partition({t}, {kPlainOutput}), c.rounding);
            CallerTensors in, out;
            const std::vector<float> x = randomFloats(countOf(t.cpuShape), seed++);
            in.add(x);
            out.add(std::vector<float>(4, -7.0f));
            runner->runFloat(in.views, out.views);

            ASSERT_EQ(runner->calls.size(), 1u);
            const ExecuteCall& call = runner->calls[0];
            EXPECT_EQ(call.operation, "executeMixed");
            ASSERT_EQ(call.inputs.size(), 1u);
            const StagedTensor& staged = call.inputs[0];
            EXPECT_EQ(staged.shape, std::vector<std::size_t>(t.hwShape.begin(), t.hwShape.end()));
            const LetterLayout cpu{t.cpuFormat, t.cpuShape}, hw{t.hwFormat, t.hwShape};
            if (t.hwDtype == "bf16") {
                EXPECT_EQ(staged.type, 2);
                const bool truncate = c.rounding && std::string(c.rounding) == "truncate";
                EXPECT_EQ(staged.values<uint16_t>(), referenceStaged(convertedBf16(x, truncate), cpu, hw));
            } else {
                EXPECT_EQ(staged.type, 1);
                EXPECT_EQ(staged.values<int8_t>(), referenceStaged(converted8(x, t), cpu, hw));
            }
        }
    }
}

// With 8-bit data, no zero point shift, and equal formats and shapes, there is nothing to convert,
// so the staged view must carry the caller's own address. The 16 bytes it covers are the start of
// the 64-byte float buffer.
TEST_F(RunFloatInputs, UnshiftedBytesInTheHardwareLayoutAreHandedOnInPlace) {
    const TensorSpec t{"NHWC", {1, 2, 2, 4}, "NHWC", {1, 2, 2, 4}, "int8"};
    auto runner = makeRunner(partition({t}, {kPlainOutput}));
    CallerTensors in, out;
    in.add(randomFloats(16, 3));
    out.add(std::vector<float>(4));
    runner->runFloat(in.views, out.views);
    EXPECT_EQ(runner->calls.at(0).inputs.at(0).data, in.buffers[0].data());
}

// Both inputs need conversion (one is narrowed to bf16 and re-laid, the other quantised with scale
// 0.5), so neither can be passed through at the caller's address, whose alignment would be
// arbitrary. The two outputs cover bf16 and 8-bit staging.
TEST_F(RunFloatInputs, StagingStartsOnA64ByteBoundary) {
    auto runner = makeRunner(partition({{"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}},
                                        {"NCHW", {1, 1, 3, 3}, "NCHW", {1, 1, 3, 3}, "fp32", "fp32", 0.5}},
                                       {kPlainOutput, {"NHWC", {1, 2, 2, 3}, "NHWC", {1, 2, 2, 4}, "int8"}}));
    CallerTensors in, out;
    in.add(randomFloats(12, 1));
    in.add(randomFloats(9, 2));
    out.add(std::vector<float>(4));
    out.add(std::vector<float>(12));
    runner->runFloat(in.views, out.views);
    for (const StagedTensor& t : runner->calls.at(0).inputs) EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 64, 0u);
    for (const StagedTensor& t : runner->calls.at(0).outputs) EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 64, 0u);
}

// The input steps spelled out with the tensor library, one whole-tensor step each: pad with zeros to
// the padded shape, then transpose (and reshape into blocks) into the hardware order. Defined
// only where the reshapes fit: blocked layouts padded in the channels alone.
template <class T>
std::vector<T> stepsAsWritten(const std::vector<T>& t0, const TensorSpec& t, bool shortcut) {
    // Works on whole tensors with library calls so that it shares no placement logic with
    // referenceStaged. The shortcut flag selects a plain NHWC transpose in place of the blocked
    // order.
    const ostrelrt::TensorLayout cpu(t.cpuFormat, t.cpuShape), hw(t.hwFormat, t.hwShape);
    const std::string &cf = t.cpuFormat, &hf = t.hwFormat;
    const bool wide = t.hwDtype == "bf16";
    std::vector<uint32_t> padded;
    if (cf == "NCHW") {
        padded = {hw.batch(), hw.channels(), hw.height(), hw.width()};
    } else if (cf == "NHWC") {
        padded = {hw.batch(), hw.height(), hw.width(), hw.channels()};
    } else if (wide && cf == "NHW") {
        padded = {hw.batch(), hw.height(), hw.width()};
    } else {
        // Other formats look up each CPU letter in the hardware layout. For HW {3, 5} to WH {6, 3}
        // the padded shape stays in CPU order, {3, 6}; the transpose comes later.
        for (uint32_t k = 0; k < cpu.rank(); ++k) padded.push_back(hw.dimExtent(hw.dimOfLetter(cpu.letterOfDim(k))));
    }
    std::vector<std::size_t> shape(t.cpuShape.begin(), t.cpuShape.end());
    xt::xarray<T> s = xt::adapt(t0, shape);
    std::vector<std::vector<std::size_t>> widths;
    // Padding goes only at the end of each dimension. CPU {1, 6, 2, 3} padded to {1, 8, 2, 3} gets
    // two zero channels. The subtraction is unsigned, so a padded extent below the CPU one would
    // wrap to a huge width.
    for (std::size_t k = 0; k < padded.size(); ++k) widths.push_back({0, padded[k] - t.cpuShape[k]});
    s = xt::pad(s, widths);
    const auto& c = t.cpuShape;
    if (cf == "NCHW" && hf == "NHWC") {
        s = xt::transpose(s, {0, 2, 3, 1});
    } else if (cf == "NCHW" && (hf == "HCWNC4" || hf == "HCWNC8")) {
        const std::size_t blk = hf == "HCWNC8" ? 8 : 4;
        if (shortcut) {
            s = xt::transpose(s, {0, 2, 3, 1});
        } else {
            // The channel count is rounded up to blocks: 6 channels with block 4 give (6 + 3) / 4
            // = 2, so the shape is {1, 2, 4, 2, 3} and the transpose yields {2, 2, 3, 1, 4}.
            // Batch, height and width are taken from the CPU shape, so the reshape fits only when
            // those are not padded.
            s.reshape({c[0], (c[1] + blk - 1) / blk, blk, c[2], c[3]});
            s = xt::transpose(s, {3, 1, 4, 0, 2});
        }
    } else if (cf != hf && hw.blockSize() > 1) {
        // Splits the blocked letter into two neighbouring dimensions, and b moves the letters
        // after it one place along. For NHWC {1, 2, 2, 8} to HCWNC4 the list is {1, 2, 2, 2, 4}
        // and perm is {1, 3, 2, 0, 4}, which gives {2, 2, 2, 1, 4}. The last perm entry is the
        // position inside the block.
        std::vector<std::size_t> list, perm(hw.rank(), 0);
        std::size_t b = 0;
        for (uint32_t k = 0; k < cpu.rank(); ++k) {
            const char letter = cpu.letterOfDim(k);
            if (letter == hw.splitLetter()) {
                list.push_back(hw.dimExtent(hw.splitDim()) / hw.blockSize());
                perm[hw.dimOfLetter(letter)] = k;
                list.push_back(hw.blockSize());
                perm.back() = k + 1;
                b = 1;
            } else {
                list.push_back(c[k]);
                perm[hw.dimOfLetter(letter)] = k + b;
            }
        }
        s.reshape(list);
        s = xt::transpose(s, perm);
    } else if (cf != hf) {
        // perm is indexed by hardware dimension and holds the CPU dimension to read, which is the
        // order xt::transpose expects. NHWC to NCHW gives {0, 3, 1, 2}.
        std::vector<std::size_t> perm(cpu.rank(), 0);
        for (uint32_t k = 0; k < cpu.rank(); ++k) perm[hw.dimOfLetter(cpu.letterOfDim(k))] = k;
        s = xt::transpose(s, perm);
    }
    return std::vector<T>(s.begin(), s.end());
}

// The run tests rest on referenceStaged, so it is checked here against a second derivation. Only
// the layout matters, which is why uint16_t elements serve for the "int8" row too.
TEST(InputReferences, TheLetterReferenceAgreesWithTheStepsAsWritten) {
    const std::vector<TensorSpec> cases = {
        {"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}},
        {"NCHW", {1, 6, 2, 3}, "HCWNC4", {2, 2, 3, 1, 4}},
        {"NCHW", {1, 3, 2, 3}, "HCWNC8", {2, 1, 3, 1, 8}},
        {"NCHW", {1, 4, 2, 3}, "HCWNC4", {2, 1, 3, 1, 4}},
        {"NCHW", {1, 3, 3, 5}, "NCHW", {2, 4, 4, 6}},
        {"NHW", {1, 3, 5}, "NHW", {1, 4, 8}},
        {"HW", {3, 5}, "HW", {4, 8}},
        {"NHWC", {1, 2, 2, 3}, "NCHW", {1, 4, 2, 2}},
        {"NHWC", {1, 2, 2, 8}, "HCWNC4", {2, 2, 2, 1, 4}},
        {"HW", {3, 5}, "WH", {6, 3}},
        {"NCHW", {1, 3, 4, 4}, "NHWC", {1, 4, 4, 4}, "int8"},
    };
    for (const TensorSpec& t : cases) {
        SCOPED_TRACE(t.cpuFormat + " to " + t.hwFormat);
        std::vector<uint16_t> t0(countOf(t.cpuShape));
        // Values start at 1 so that no element can be mistaken for zero padding.
        for (std::size_t k = 0; k < t0.size(); ++k) t0[k] = static_cast<uint16_t>(k + 1);
        // True when a single block holds the channels. The format test comes first because
        // hwShape[4] exists only in the five-dimensional blocked shapes.
        const bool shortcut = t.hwFormat == "HCWNC4" && t.hwShape[1] * t.hwShape[4] == 4;
        EXPECT_EQ(stepsAsWritten(t0, t, shortcut),
                  referenceStaged(t0, {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}));
    }
}

// The flag beside each descriptor says whether both orders give the same elements. In the third
// case 4 channels are padded to two blocks: NHWC keeps the 8 channels of a pixel together, while
// the blocked order finishes a row of one block before starting the next.
TEST(InputReferences, TheChannelShortcutDiffersFromTheBlockedLayoutBeyondOneBatchOrOneBlock) {
    // Transposing to NHWC order gives the bytes of "HCWNC4" only for one batch in one block;
    // the run paths always take the blocked order.
    const std::vector<std::pair<TensorSpec, bool>> cases = {
        {{"NCHW", {1, 4, 2, 3}, "HCWNC4", {2, 1, 3, 1, 4}}, true},
        {{"NCHW", {2, 4, 2, 2}, "HCWNC4", {2, 1, 2, 2, 4}}, false},
        {{"NCHW", {1, 4, 2, 2}, "HCWNC4", {2, 2, 2, 1, 4}, "int8"}, false},
    };
    for (const auto& [t, same] : cases) {
        std::vector<uint16_t> t0(countOf(t.cpuShape));
        for (std::size_t k = 0; k < t0.size(); ++k) t0[k] = static_cast<uint16_t>(k + 1);
        const LetterLayout cpu{t.cpuFormat, t.cpuShape}, hw{t.hwFormat, t.hwShape};
        TensorSpec nhwc = t;  // the shortcut's result is the NHWC layout of the padded tensor
        nhwc.hwFormat = "NHWC";
        // Reorders the blocked extents {H, blocks, W, N, block} into {N, H, W, C}: {2, 2, 2, 1, 4}
        // becomes {1, 2, 2, 8}.
        nhwc.hwShape = {t.hwShape[3], t.hwShape[0], t.hwShape[2], t.hwShape[1] * t.hwShape[4]};
        const auto shortcut = referenceStaged(t0, cpu, {nhwc.hwFormat, nhwc.hwShape});
        EXPECT_EQ(shortcut == referenceStaged(t0, cpu, hw), same) << t.cpuShape[0] << " batches";
    }
}

// --- outputs -------------------------------------------------------------------------------

struct OutputCase {
    std::string name;
    TensorSpec output;
    // What the caller receives from the staged hardware elements (bf16 patterns or bytes).
    std::function<std::vector<float>(const StagedTensor&, const TensorSpec&)> expected;
};

// Collects the elements by dimension letter, which undoes the re-layout and drops the padding,
// then widens them to float.
std::vector<float> widenedAtLetters(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    for (uint16_t b : referenceGathered(s.values<uint16_t>(), {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}))
        out.push_back(widen(b));
    return out;
}

// Takes the leading elements in storage order with no re-layout. For NCHW {1, 3, 2, 2} held as
// NHWC {1, 2, 2, 4} that is 12 of 16 values, so hardware positions 3, 7 and 11, which are channel
// padding, reach the caller as ordinary values.
std::vector<float> widenedFirst(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    const auto v = s.values<uint16_t>();
    for (uint64_t k = 0; k < countOf(t.cpuShape); ++k) out.push_back(widen(v[k]));
    return out;
}

// The dequantisations: q + z as a 32-bit sum, never wrapped, then the scale in double
// precision (the blocked crop and every case of equal formats) or in single precision with the
// zero point's low 8 bits (the region copy of formats that differ).
std::vector<float> blockedDequantized(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    for (int8_t q : referenceGathered(s.values<int8_t>(), {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}))
        out.push_back(static_cast<float>(static_cast<double>(static_cast<float>(q + t.zeroPoint)) * t.scale));
    return out;
}
std::vector<float> relaidDequantized(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    for (int8_t q : referenceGathered(s.values<int8_t>(), {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}))
        out.push_back(static_cast<float>(q + static_cast<int8_t>(t.zeroPoint)) * static_cast<float>(t.scale));
    return out;
}
// Equal formats, cropped: the CPU region of the staged tensor, dequantised as the straight case.
std::vector<float> croppedDequantized(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    for (int8_t q : referenceGathered(s.values<int8_t>(), {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}))
        out.push_back(static_cast<float>(static_cast<double>(q + t.zeroPoint) * t.scale));
    return out;
}
std::vector<float> straightDequantized(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out;
    const auto v = s.values<int8_t>();
    for (uint64_t k = 0; k < countOf(t.cpuShape); ++k)
        out.push_back(static_cast<float>(static_cast<double>(v[k] + t.zeroPoint) * t.scale));
    return out;
}
// Equal hardware and CPU types: the caller's buffer holds that many 8- or 16-bit elements, the
// rest of it is left as it was.
std::vector<float> sameElements(const StagedTensor& s, const TensorSpec& t) {
    std::vector<float> out(countOf(t.cpuShape), -7.0f);  // the caller's buffer before the run
    const LetterLayout cpu{t.cpuFormat, t.cpuShape}, hw{t.hwFormat, t.hwShape};
    if (t.cpuDtype == "bf16") {
        const auto v = referenceGathered(s.values<uint16_t>(), cpu, hw);
        std::memcpy(out.data(), v.data(), v.size() * sizeof v[0]);
    } else {
        const auto v = referenceGathered(s.values<int8_t>(), cpu, hw);
        std::memcpy(out.data(), v.data(), v.size());
    }
    return out;
}

class RunFloatOutputs : public RunPathTest {};

class RunFloatOutputsFlags : public ostrel_test::WithFlagModes<RunFloatOutputs> {};

TEST_P(RunFloatOutputsFlags, EachCaseBringsTheStagedOutputBackAsItsCaseSays) {
    const FlagMode& mode = GetParam();
    const std::vector<OutputCase> cases = {
        {"bf16 HCWNC4 as NCHW, cropped", {"NCHW", {1, 6, 2, 3}, "HCWNC4", {3, 2, 4, 2, 4}}, widenedAtLetters},
        {"bf16 HCWNC8 as NCHW", {"NCHW", {1, 5, 2, 2}, "HCWNC8", {2, 1, 2, 1, 8}}, widenedAtLetters},
        {"bf16 HCWNC4, one batch in one block", {"NCHW", {1, 3, 4, 40}, "HCWNC4", {4, 1, 40, 1, 4}}, widenedAtLetters},
        {"bf16 NHW as NHW, cropped", {"NHW", {1, 2, 3}, "NHW", {2, 3, 4}}, widenedAtLetters},
        {"bf16 NHWC, padded channels dropped", {"NHWC", {1, 2, 2, 3}, "NHWC", {1, 2, 2, 4}}, widenedAtLetters},
        {"bf16 NHWC read as NCHW, re-laid", {"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}}, widenedAtLetters},
        {"bf16 NCHW padded in width", {"NCHW", {1, 1, 2, 2}, "NCHW", {1, 1, 2, 3}}, widenedAtLetters},
        {"bf16 NCHW with more items on the hardware, the first values",
         {"NCHW", {1, 3, 2, 2}, "NCHW", {2, 3, 2, 2}},
         widenedFirst},
        {"8-bit HCWNC4 as NCHW",
         {"NCHW", {1, 6, 2, 3}, "HCWNC4", {2, 2, 3, 1, 4}, "int8", "fp32", 0.5, 10},
         blockedDequantized},
        {"8-bit NHWC as NCHW",
         {"NCHW", {1, 2, 2, 2}, "NHWC", {1, 2, 2, 4}, "int8", "fp32", 0.5, 10},
         relaidDequantized},
        {"8-bit HCWNC4 as NHWC (block folded back)",
         {"NHWC", {1, 2, 3, 5}, "HCWNC4", {2, 2, 3, 1, 4}, "int8", "fp32", 0.25, -3},
         relaidDequantized},
        {"bf16 WH as HW", {"HW", {3, 5}, "WH", {6, 3}}, widenedAtLetters},
        {"8-bit re-laid, last extent 1",
         {"NCW", {1, 10, 1}, "NWC", {1, 1, 10}, "int8", "fp32", 2.0, 0},
         relaidDequantized},
        {"int8 as int8, the bytes", {"HW", {4, 4}, "HW", {4, 4}, "int8", "int8", 0.5, 3}, sameElements},
        {"int8 as int8, cropped and re-laid",
         {"NCHW", {1, 2, 2, 2}, "NHWC", {1, 2, 2, 4}, "int8", "int8"},
         sameElements},
        {"bf16 as bf16", {"HW", {2, 5}, "HW", {2, 5}, "bf16", "bf16"}, sameElements},
        {"bf16 as bf16, cropped", {"HW", {2, 3}, "HW", {2, 4}, "bf16", "bf16"}, sameElements},
        {"bf16 as bf16, blocked", {"NCHW", {1, 5, 2, 2}, "HCWNC8", {2, 1, 2, 1, 8}, "bf16", "bf16"}, sameElements},
        {"bf16 widened", {"HW", {4, 4}, "HW", {4, 4}}, widenedFirst},
        {"8-bit, the zero point added without wrap-around",
         {"HW", {4, 4}, "HW", {4, 4}, "int8", "fp32", 0.5, 10},
         straightDequantized},
        {"fp32 on the hardware as fp32, dequantised",
         {"HW", {4, 4}, "HW", {4, 4}, "fp32", "fp32", 0.5, 10},
         straightDequantized},
        {"bf16 padded rows dropped", {"HW", {2, 3}, "HW", {2, 4}}, widenedAtLetters},
        {"8-bit padded rows dropped", {"HW", {2, 3}, "HW", {2, 4}, "int8", "fp32", 0.5, 10}, croppedDequantized},
        {"8-bit padded rows dropped, zero point beyond 8 bits",
         {"HW", {2, 3}, "HW", {2, 4}, "int8", "fp32", 0.3, 200},
         croppedDequantized},
        {"8-bit padded channels dropped, zero point beyond 8 bits",
         {"NHWC", {1, 2, 2, 3}, "NHWC", {1, 2, 2, 4}, "int8", "fp32", 0.5, -300},
         croppedDequantized},
        {"8-bit NHWC read as NCHW, equal extents, re-laid",
         {"NCHW", {1, 2, 2, 2}, "NHWC", {1, 2, 2, 2}, "int8", "fp32", 0.5, 10},
         relaidDequantized},
        {"8-bit with more items on the hardware, the first values",
         {"HW", {2, 4}, "HW", {3, 4}, "int8", "fp32", 0.5, 10},
         straightDequantized},
        {"8-bit, last extent 1", {"NCW", {1, 10, 1}, "NCW", {1, 10, 1}, "int8", "fp32", 2.0, 0}, straightDequantized},
    };
    {
        ScopedFlags flags(mode);
        for (const OutputCase& c : cases) {
            SCOPED_TRACE(mode.name + ": " + c.name);
            const TensorSpec& t = c.output;
            auto runner = makeRunner(partition({{"HW", {1, 4}, "HW", {1, 4}}}, {t}));
            CallerTensors in, out;
            in.add({1, 2, 3, 4});
            out.add(std::vector<float>(countOf(t.cpuShape), -7.0f));
            runner->runFloat(in.views, out.views);
            ASSERT_EQ(runner->calls.size(), 1u);
            const StagedTensor& staged = runner->calls[0].outputs.at(0);
            EXPECT_EQ(staged.type, t.hwDtype == "bf16" ? 2 : 1);
            EXPECT_EQ(staged.shape, std::vector<std::size_t>(t.hwShape.begin(), t.hwShape.end()));
            const std::vector<float> want = c.expected(staged, t);
            ASSERT_EQ(out.buffers[0].size(), want.size());
            for (std::size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(bitsOf(out.buffers[0][k]), bitsOf(want[k])) << "element " << k;
        }
    }
}

// Tensors without elements run with no buffer behind them: nothing is read or written.
TEST_F(RunFloatOutputs, ZeroElementTensorsNeedNoBuffer) {
    const std::vector<std::pair<std::string, TensorSpec>> cases = {
        {"bf16", {"HW", {0, 4}, "HW", {0, 4}}},
        {"int8 bytes shifted", {"HW", {0, 4}, "HW", {0, 4}, "int8", "fp32", 1.0, 3}},
        {"int8 as int8", {"HW", {0, 4}, "HW", {0, 4}, "int8", "int8"}},
        {"bf16 as bf16", {"HW", {0, 4}, "HW", {0, 4}, "bf16", "bf16"}},
        {"quantised", {"HW", {0, 4}, "HW", {0, 4}, "fp32", "fp32", 0.5, 3}},
        {"re-laid", {"NCHW", {1, 0, 2, 2}, "NHWC", {1, 2, 2, 0}, "int8", "fp32", 0.5, 3}},
        {"8-bit NCHW padded", {"NCHW", {1, 0, 2, 2}, "NCHW", {1, 0, 2, 2}, "int8"}},
    };
    for (const auto& [name, t] : cases) {
        SCOPED_TRACE(name);
        auto runner = makeRunner(partition({t, kPlainOutput}, {t, kPlainOutput}));
        std::vector<float> a = {1, 2, 3, 4}, b(4);
        const auto none = makeView(static_cast<float*>(nullptr), std::vector<std::size_t>{0});
        runner->runFloat({none, makeView(a.data(), std::vector<std::size_t>{4})},
                         {none, makeView(b.data(), std::vector<std::size_t>{4})});
        ASSERT_EQ(runner->calls.size(), 1u);
        EXPECT_TRUE(runner->calls[0].inputs[0].bytes.empty());
    }
}

TEST_F(RunFloatOutputs, EveryDequantisationAddsTheZeroPointWithoutWrapping) {
    // q = 120, s = 0.5: (120 + z) * 0.5 whatever the layouts, never the wrapped sum nor 120 * 0.5 +
    // z; only where the formats differ does the region copy take the zero point's low 8 bits.
    struct Case {
        TensorSpec output;
        bool formatsDiffer;
    };
    const std::vector<Case> cases = {
        {{"NCHW", {1, 1, 1, 1}, "HCWNC4", {1, 1, 1, 1, 4}}, false},
        {{"NCHW", {1, 1, 1, 1}, "NHWC", {1, 1, 1, 4}}, true},
        {{"HW", {1, 1}, "HW", {1, 1}}, false},
        {{"HW", {1, 1}, "HW", {1, 4}}, false},
        {{"HW", {1, 1}, "HW", {4, 1}}, false},
        {{"NHWC", {1, 2, 2, 3}, "NHWC", {1, 2, 2, 4}}, false},
        {{"NHWC", {1, 2, 2, 3}, "NHWC", {2, 2, 2, 3}}, false},
    };
    for (int z : {10, 200, -300, 70000}) {
        for (const Case& c : cases) {
            TensorSpec t = c.output;
            t.hwDtype = "int8";
            t.scale = 0.5;
            t.zeroPoint = z;
            SCOPED_TRACE(t.cpuFormat + " from " + t.hwFormat + " of " + std::to_string(countOf(t.hwShape)) +
                         ", zero point " + std::to_string(z));
            auto runner = makeRunner(partition({{"HW", {1, 4}, "HW", {1, 4}}}, {t}));
            runner->outputFills[0] = std::vector<uint8_t>(countOf(t.hwShape), 120);
            CallerTensors in, out;
            in.add({1, 2, 3, 4});
            out.add(std::vector<float>(countOf(t.cpuShape), -7.0f));
            runner->runFloat(in.views, out.views);
            const int added = c.formatsDiffer ? static_cast<int8_t>(z & 0xFF) : z;
            EXPECT_EQ(out.buffers[0], std::vector<float>(countOf(t.cpuShape), (120 + added) * 0.5f));
        }
    }
}

// Hardware elements of known values: element (c, h, w) of the CPU tensor holds 100c + 10h + w,
// every padding element -1.
TEST_F(RunFloatOutputs, PaddedOutputsReachTheCallerWithoutTheirPadding) {
    struct Case {
        std::string name;
        TensorSpec output;
        std::vector<float> hardware;  // in the hardware layout
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"NCHW from NHWC with a padding channel",
         {"NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}},
         {0, 100, 200, -1, 1, 101, 201, -1, 10, 110, 210, -1, 11, 111, 211, -1},
         {0, 1, 10, 11, 100, 101, 110, 111, 200, 201, 210, 211}},
        {"NCHW from NCHW padded in width",
         {"NCHW", {1, 1, 2, 2}, "NCHW", {1, 1, 2, 3}},
         {0, 1, -1, 10, 11, -1},
         {0, 1, 10, 11}},
        {"NHWC from NHWC with a padding channel",
         {"NHWC", {1, 1, 2, 2}, "NHWC", {1, 1, 2, 3}},
         {0, 100, -1, 1, 101, -1},
         {0, 100, 1, 101}},
        {"NHW from NHWC-shaped NHW", {"NHW", {1, 2, 2}, "NHW", {1, 3, 2}}, {0, 1, 10, 11, -1, -1}, {0, 1, 10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = makeRunner(partition({{"HW", {1, 4}, "HW", {1, 4}}}, {c.output}));
        std::vector<uint8_t> fill;
        for (float f : c.hardware) {
            const uint16_t b = narrowRounding(f);
            fill.push_back(static_cast<uint8_t>(b & 0xFF));
            fill.push_back(static_cast<uint8_t>(b >> 8));
        }
        runner->outputFills[0] = fill;
        CallerTensors in, out;
        in.add({1, 2, 3, 4});
        out.add(std::vector<float>(c.expected.size(), -7.0f));
        runner->runFloat(in.views, out.views);
        EXPECT_EQ(out.buffers[0], c.expected);
    }
}

// --- refusals ------------------------------------------------------------------------------

class RunFloatRefusals : public RunPathTest {
protected:
    // Runs with caller tensors of the given sizes; nothing may be staged or run.
    void run(ostrel_test::RecordingRunner& runner, const std::vector<std::size_t>& ins,
             const std::vector<std::size_t>& outs) {
        CallerTensors in, out;
        for (std::size_t n : ins) in.add(std::vector<float>(n, 1.0f));
        for (std::size_t n : outs) out.add(std::vector<float>(n, -7.0f));
        // A refusal must come before any side effect: no call recorded and the outputs still at
        // -7. The bare throw passes on the original exception with its type, so each test can
        // check it. If nothing is thrown, reporting that is left to the test.
        try {
            runner.runFloat(in.views, out.views);
        } catch (...) {
            EXPECT_TRUE(runner.calls.empty());
            for (const auto& b : out.buffers)
                for (float f : b) EXPECT_EQ(f, -7.0f);
            throw;
        }
    }
};

// Element counts are compared with the CPU shape, not the hardware one: 1 * 3 * 4 * 8 = 96,
// although the NHWC tensor holds 128. The faulty input sits at index 1 of three to show that the
// message names the right one.
TEST_F(RunFloatRefusals, CountsAndSizes) {
    const TensorSpec nchw{"NCHW", {1, 3, 4, 8}, "NHWC", {1, 4, 8, 4}};
    auto three = makeRunner(partition({kPlainOutput, nchw, kPlainOutput}, {kPlainOutput}));
    expectRtError([&] { run(*three, {4, 96}, {4}); }, kFile, 1124, "Received 2 inputs, expected 3");
    expectRtError([&] { run(*three, {4, 96, 4}, {4, 4}); }, kFile, 1129, "Received 2 outputs, expected 1");
    expectRtError(
        [&] {
            run(*three, {4, 100, 4}, {4});
        },
        kChecks, 1160, "Input 1 number of elements mismatch: received 100 expected 96");
    expectRtError(
        [&] {
            run(*three, {4, 96, 4}, {5});
        },
        kChecks, 1160, "Output 0 number of elements mismatch: received 5 expected 4");
}

TEST_F(RunFloatRefusals, DescriptorsThatCannotDescribeOneTensor) {
    struct Case {
        std::string name;
        TensorSpec input, output;
        std::string file, message;
    };
    const std::vector<Case> cases = {
        {"a hardware width smaller than the CPU one",
         {"NCHW", {1, 3, 4, 8}, "NHWC", {1, 4, 6, 8}},
         kPlainOutput,
         kChecks,
         "Input 0 dimension W: hardware extent 6 is smaller than CPU extent 8"},
        {"channel blocks too few",
         {"NCHW", {1, 9, 2, 2}, "HCWNC4", {2, 2, 3, 1, 4}},
         kPlainOutput,
         kChecks,
         "Input 0 dimension C: hardware extent 8 is smaller than CPU extent 9"},
        {"a CPU shape of the wrong rank",
         {"NCHW", {3, 32}, "NCHW", {3, 32}},
         kPlainOutput,
         kChecks,
         "Input 0: CPU shape [3, 32] does not fit format NCHW"},
        {"letter positions that are not dimensions",
         {"HW", {4, 8}, "W/4HW4", {2, 4, 4}},
         kPlainOutput,
         kChecks,
         "Input 0: cannot re-lay HW as W/4HW4"},
        {"a hardware tensor larger than the re-laid one",
         {"NHW", {1, 4, 4}, "NHWC", {1, 4, 4, 4}},
         kPlainOutput,
         kChecks,
         "Input 0: the re-laid tensor holds 16 elements, the hardware shape 64"},
        {"an output smaller on the hardware",
         kPlainOutput,
         {"HW", {2, 8}, "HW", {2, 6}},
         kChecks,
         "Output 0: hardware element count 12 is smaller than CPU element count 16"},
        {"an output cropped below its CPU height",
         kPlainOutput,
         {"NCHW", {1, 4, 3, 3}, "HCWNC4", {2, 1, 5, 1, 4}, "bf16"},
         kChecks,
         "Output 0 dimension H: hardware extent 2 is smaller than CPU extent 3"},
        {"an output of the same count in another shape",
         kPlainOutput,
         {"HW", {2, 8}, "HW", {4, 4}},
         kChecks,
         "Output 0 dimension W: hardware extent 4 is smaller than CPU extent 8"},
        {"an output whose letters cannot be re-laid",
         kPlainOutput,
         {"NHW", {1, 2, 2}, "NHWC", {1, 2, 2, 4}},
         kChecks,
         "Output 0: cannot re-lay NHWC as NHW"},
        {"an output re-laid with too few channels",
         kPlainOutput,
         {"NCHW", {1, 4, 2, 2}, "NHWC", {1, 2, 4, 2}, "int8"},
         kChecks,
         "Output 0 dimension C: hardware extent 2 is smaller than CPU extent 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = makeRunner(partition({c.input}, {c.output}));
        expectRtErrorAnyLine([&] { run(*runner, {countOf(c.input.cpuShape)}, {countOf(c.output.cpuShape)}); }, c.file,
                             c.message);
    }
}

TEST_F(RunFloatRefusals, ATensorWithElementsButNoBuffer) {
    auto runner = makeRunner(partition({kPlainOutput, kPlainOutput}, {kPlainOutput}));
    std::vector<float> a(4), out(4);
    const std::vector<FloatView> ins = {makeView(a.data(), std::vector<std::size_t>{4}),
                                        makeView(static_cast<float*>(nullptr), std::vector<std::size_t>{4})};
    std::vector<FloatView> outs = {makeView(out.data(), std::vector<std::size_t>{4})};
    expectRtErrorAnyLine([&] { runner->runFloat(ins, outs); }, kChecks, "Input 1 has no data");
    outs = {makeView(static_cast<float*>(nullptr), std::vector<std::size_t>{4})};
    expectRtErrorAnyLine([&] { runner->runFloat({ins[0], ins[0]}, outs); }, kChecks, "Output 0 has no data");
    EXPECT_TRUE(runner->calls.empty());
}

TEST_F(RunFloatRefusals, TheLayoutsOwnFailures) {
    // An 8-bit "NCHW" input padded into a batch of two: padToShape's limit, kept.
    auto batches = makeRunner(partition({{"NCHW", {1, 3, 2, 2}, "NCHW", {2, 3, 2, 2}, "int8"}}, {kPlainOutput}));
    // This failure is a std::invalid_argument with its own text. Growing the batch is refused here
    // for 8-bit data, whereas the bf16 NCHW row padded to {2, 4, 4, 6} above is accepted.
    try {
        run(*batches, {12}, {4});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "paddedShape[0] != 1 is not supported!");
    }
    // A CPU letter the hardware format does not name.
    auto letters = makeRunner(partition({{"NCHW", {1, 3, 2, 2}, "NHW", {1, 2, 8}}}, {kPlainOutput}));
    // NHW has no C, so looking up the CPU's channel letter fails. The 16 hardware elements would
    // be enough for the 12 given, so the total count is not the cause.
    try {
        run(*letters, {12}, {4});
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

// The scale is the double the metadata wrote: 0.41500000000000004 (not the 0.415 just below it)
// puts -46.6875 a hair above halfway, -112.49999999999999, which rounds to -112; with z 17 that
// stages -95, where the neighbouring double gives -113 + 17 = -96 (112 + 17 saturates).
TEST_F(RunFloatInputs, QuantisationUsesTheScaleAsWritten) {
    const TensorSpec t{"HW", {1, 4}, "HW", {1, 4}, "fp32", "fp32", 0.41500000000000004, 17};
    auto runner = makeRunner(partition({t}, {kPlainOutput}));
    CallerTensors in, out;
    in.add({-46.6875f, 46.6875f, 0.0f, 1.0f});
    out.add(std::vector<float>(4));
    runner->runFloat(in.views, out.views);
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].inputs.at(0).values<int8_t>(), (std::vector<int8_t>{-95, 127, 17, 19}));
}

OSTREL_INSTANTIATE_FLAG_MODES(RunFloatInputsFlags);
OSTREL_INSTANTIATE_FLAG_MODES(RunFloatOutputsFlags);

}  // namespace
