/*
 * Feeds int8 tensors through runQuantized on a recording runner and compares both directions with
 * the letter-by-letter reference: the bytes staged for the device and the bytes handed back to the
 * caller. A test writes a partition, builds a runner over it, wraps caller buffers in views and
 * then reads the runner's call log. In the layout tests the side not under test is a plain
 * four-byte tensor, so one tensor at a time is re-laid. Those tests repeat under several CPU flag
 * modes. The rest cover empty tensors, absent buffers and refusals, which must leave the call log
 * empty and may not write the caller's outputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "run_path_support.h"

namespace {

using namespace ostrel_test;
using ostrelrt::Int8View;
using ostrelrt::makeView;

// These paths are the prefix of the expected what() text, so they must match the throwing source
// file exactly.
constexpr const char* kFile = "src/runner/run_quantized.cpp";
constexpr const char* kChecks = "src/runner/run_checks.cpp";

// Owns the bytes and the views that point into them, so it has to outlive the run that uses the
// views.
struct CallerBytes {
    std::vector<std::vector<int8_t>> buffers;
    std::vector<Int8View> views;
    void add(std::vector<int8_t> data) {
        buffers.push_back(std::move(data));
        // Rebuilding the whole list keeps one view per buffer, in the order the buffers were
        // added.
        views.clear();
        for (auto& b : buffers) views.push_back(makeView(b.data(), std::vector<std::size_t>{b.size()}));
    }
};

// Converts unsigned random bytes to signed ones, so values from 128 up turn negative: 200 becomes
// -56. A path that treats bytes as unsigned or clamps them would show.
std::vector<int8_t> randomInt8(std::size_t n, uint32_t seed) {
    const std::vector<uint8_t> b = randomBytes(n, seed);
    return std::vector<int8_t>(b.begin(), b.end());
}

// Equal formats and equal shapes: a tensor that needs neither padding nor re-laying.
const TensorSpec kPlain{"HW", {1, 4}, "HW", {1, 4}, "int8"};

class RunQuantized : public RunPathTest {};

// Kept apart from RunQuantized so that the layout tests repeat per flag mode while the count and
// buffer checks run once.
class RunQuantizedFlags : public ostrel_test::WithFlagModes<RunQuantized> {};

TEST_P(RunQuantizedFlags, InputBytesArePaddedAndReLaidUnchanged) {
    const FlagMode& mode = GetParam();
    // "hw_dtype", the scale and the zero point play no part.
    const std::vector<std::pair<std::string, TensorSpec>> cases = {
        {"NHWC padded to four channels (channel expansion)",
         {"NHWC", {1, 2, 16, 3}, "NHWC", {1, 2, 16, 4}, "bf16", "int8", 0.5, 9}},
        {"NHWC, one channel of 40 pixels", {"NHWC", {1, 3, 40, 1}, "NHWC", {1, 3, 40, 4}}},
        {"NHWC, rows and pixels padded", {"NHWC", {1, 2, 3, 3}, "NHWC", {1, 4, 5, 4}}},
        {"NCHW padded", {"NCHW", {1, 3, 3, 5}, "NCHW", {1, 4, 4, 8}}},
        {"NCHW to NHWC", {"NCHW", {1, 3, 4, 4}, "NHWC", {1, 4, 4, 4}}},
        {"NCHW to HCWNC4, four channels in two blocks", {"NCHW", {1, 4, 2, 2}, "HCWNC4", {2, 2, 2, 1, 4}}},
        {"NCHW to HCWNC8, four channels", {"NCHW", {1, 4, 2, 3}, "HCWNC8", {2, 1, 3, 1, 8}}},
        {"NCHW to HCWNC4, one block", {"NCHW", {1, 4, 3, 33}, "HCWNC4", {3, 1, 33, 1, 4}}},
        {"HW by letter extents", {"HW", {3, 5}, "HW", {4, 7}}},
        {"NHW to HWN", {"NHW", {2, 3, 4}, "HWN", {3, 4, 2}}},
        {"unchanged", {"NHWC", {1, 2, 2, 4}, "NHWC", {1, 2, 2, 4}}},
    };
    // Advances with each case, so successive cases stage different bytes.
    uint32_t seed = 3;
    {
        // Declared before the loop so that each runner is both built and run while this mode is in
        // force.
        ScopedFlags flags(mode);
        for (const auto& [name, t] : cases) {
            SCOPED_TRACE(mode.name + ": " + name);
            auto runner = makeRunner(partition({t}, {kPlain}));
            CallerBytes in, out;
            const std::vector<int8_t> x = randomInt8(countOf(t.cpuShape), seed++);
            in.add(x);
            out.add(std::vector<int8_t>(4));
            runner->runQuantized(in.views, out.views);
            ASSERT_EQ(runner->calls.size(), 1u);
            EXPECT_EQ(runner->calls[0].operation, "executeInt8");
            const StagedTensor& staged = runner->calls[0].inputs.at(0);
            EXPECT_EQ(staged.shape, std::vector<std::size_t>(t.hwShape.begin(), t.hwShape.end()));
            // The whole staged tensor is compared, padding included. For the first case 96 caller
            // bytes become 128 staged ones, and the 32 bytes of the fourth channel must be zero.
            EXPECT_EQ(staged.values<int8_t>(), referenceStaged(x, {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}));
        }
    }
}

TEST_P(RunQuantizedFlags, OutputBytesAreCroppedAndReLaidUnchanged) {
    const FlagMode& mode = GetParam();
    // In the unfolding case channel 5 lies in block 1 at position 1. At row 1, column 2 it is
    // caller element 5 * 6 + 3 + 2 = 35 and hardware element ((1 * 2 + 1) * 3 + 2) * 4 + 1 = 45.
    // Channels 6 and 7 of the hardware tensor are padding and are dropped.
    const std::vector<std::pair<std::string, TensorSpec>> cases = {
        {"NHWC as NHWC, 16-byte pixel groups", {"NHWC", {1, 3, 3, 3}, "NHWC", {1, 4, 4, 16}, "int8", "int8", 0.5, 9}},
        {"NHWC as NHWC, 1 of 4 channels", {"NHWC", {1, 2, 16, 1}, "NHWC", {1, 2, 16, 4}}},
        {"NHWC as NHWC, 10 of 12 channels", {"NHWC", {1, 4, 2, 10}, "NHWC", {1, 4, 2, 12}}},
        {"NHWC as NHWC, rows padded", {"NHWC", {1, 2, 3, 3}, "NHWC", {2, 3, 5, 3}}},
        {"NHWC as NCHW, transposed", {"NCHW", {1, 2, 2, 2}, "NHWC", {1, 2, 2, 4}}},
        {"NHWC as NCHW, cropped everywhere", {"NCHW", {1, 3, 2, 3}, "NHWC", {2, 3, 4, 4}}},
        {"HCWNC4 as NCHW, blocks unfolded", {"NCHW", {1, 6, 2, 3}, "HCWNC4", {2, 2, 3, 1, 4}}},
        {"HCWNC8 as NCHW, cropped", {"NCHW", {1, 5, 2, 2}, "HCWNC8", {3, 1, 4, 2, 8}}},
        {"HCWNC4 as NHWC, re-laid by letter", {"NHWC", {1, 2, 3, 5}, "HCWNC4", {2, 2, 3, 1, 4}}},
        {"HWN as NHW, re-laid by letter", {"NHW", {2, 3, 4}, "HWN", {3, 5, 2}}},
        {"equal formats, the CPU region", {"HW", {3, 5}, "HW", {4, 7}}},
        {"equal formats, last extent 1", {"NCW", {1, 10, 1}, "NCW", {1, 12, 1}}},
    };
    {
        ScopedFlags flags(mode);
        for (const auto& [name, t] : cases) {
            SCOPED_TRACE(mode.name + ": " + name);
            auto runner = makeRunner(partition({kPlain}, {t}));
            CallerBytes in, out;
            in.add({1, 2, 3, 4});
            // Prefilled so that a byte the run leaves unwritten stands out, unless the expected
            // byte happens to be 0x55 too.
            out.add(std::vector<int8_t>(countOf(t.cpuShape), 0x55));
            runner->runQuantized(in.views, out.views);
            ASSERT_EQ(runner->calls.size(), 1u);
            const StagedTensor& staged = runner->calls[0].outputs.at(0);
            // The expected bytes come from the hardware output the runner recorded, so the test
            // needs no knowledge of what the device wrote.
            EXPECT_EQ(out.buffers[0],
                      referenceGathered(staged.values<int8_t>(), {t.cpuFormat, t.cpuShape}, {t.hwFormat, t.hwShape}));
        }
    }
}

// Tensors without elements run with no buffer behind them; a tensor with elements needs one.
TEST_F(RunQuantized, ZeroElementTensorsAndMissingBuffers) {
    // In the last case the caller has no channels but the hardware tensor still has 16 bytes, so
    // staging must fill them without reading the null pointer.
    const std::vector<std::pair<std::string, TensorSpec>> cases = {
        {"NHWC as NHWC", {"NHWC", {1, 2, 2, 0}, "NHWC", {1, 2, 2, 0}}},
        {"NCHW as NHWC", {"NCHW", {1, 0, 2, 2}, "NHWC", {1, 2, 2, 0}}},
        {"equal formats", {"HW", {0, 4}, "HW", {0, 4}}},
        {"NHWC read as NCHW", {"NCHW", {1, 0, 2, 2}, "NHWC", {1, 2, 2, 4}}},
    };
    const auto none = makeView(static_cast<int8_t*>(nullptr), std::vector<std::size_t>{0});
    std::vector<int8_t> a = {1, 2, 3, 4}, b(4);
    const auto four = [](std::vector<int8_t>& v) { return makeView(v.data(), std::vector<std::size_t>{4}); };
    for (const auto& [name, t] : cases) {
        SCOPED_TRACE(name);
        // The empty tensor sits beside a real one on both sides, and the device must still be
        // called exactly once.
        auto runner = makeRunner(partition({t, kPlain}, {t, kPlain}));
        runner->runQuantized({none, four(a)}, {none, four(b)});
        EXPECT_EQ(runner->calls.size(), 1u);
    }
    auto runner = makeRunner(partition({kPlain}, {kPlain}));
    // Null as before, but claiming four elements, which is what turns it into an error.
    const auto missing = makeView(static_cast<int8_t*>(nullptr), std::vector<std::size_t>{4});
    expectRtErrorAnyLine([&] { runner->runQuantized({missing}, {four(b)}); }, kChecks, "Input 0 has no data");
    expectRtErrorAnyLine([&] { runner->runQuantized({four(a)}, {missing}); }, kChecks, "Output 0 has no data");
    EXPECT_EQ(runner->calls.size(), 0u);
}

TEST_F(RunQuantized, CountsSizesAndDescriptors) {
    auto two = makeRunner(partition({kPlain, kPlain}, {kPlain}));
    // Runs with outputs preset to 0x55 and, on an exception, checks that nothing was executed and
    // no output byte changed. The log check relies on each runner here being used for failing
    // calls alone.
    const auto run = [&](ostrel_test::RecordingRunner& r, const std::vector<std::size_t>& ins,
                         const std::vector<std::size_t>& outs) {
        CallerBytes in, out;
        for (std::size_t n : ins) in.add(std::vector<int8_t>(n, 1));
        for (std::size_t n : outs) out.add(std::vector<int8_t>(n, 0x55));
        try {
            r.runQuantized(in.views, out.views);
        } catch (...) {
            EXPECT_TRUE(r.calls.empty());
            for (const auto& b : out.buffers)
                for (int8_t v : b) EXPECT_EQ(v, 0x55);
            // Passes the exception on with its type intact; without this the callers below would
            // report that nothing was thrown.
            throw;
        }
    };
    // The leading spaces belong to the message, since the whole text is compared.
    expectRtError([&] { run(*two, {4, 4, 4}, {4}); }, kFile, 463, "    Received 3 inputs, expected 2");
    expectRtError([&] { run(*two, {4, 4}, {}); }, kFile, 468, "    Received 0 outputs, expected 1");
    expectRtError(
        [&] {
            run(*two, {4, 3}, {4});
        },
        kChecks, 1160, "Input 1 number of elements mismatch: received 3 expected 4");
    expectRtError(
        [&] {
            run(*two, {4, 4}, {8});
        },
        kChecks, 1160, "Output 0 number of elements mismatch: received 8 expected 4");

    // The caller's 27 elements match its shape, so the count check passes and the extents decide.
    // The hardware tensor is larger in total, 128 elements, yet has two rows where three are
    // needed.
    auto narrow = makeRunner(partition({kPlain}, {{"NHWC", {1, 3, 3, 3}, "NHWC", {1, 2, 4, 16}}}));
    expectRtErrorAnyLine([&] { run(*narrow, {4}, {27}); }, kChecks,
                         "Output 0 dimension H: hardware extent 2 is smaller than CPU extent 3");
    // Two format letters against three hardware extents; the 15 caller elements are again correct,
    // so the rank is what fails.
    auto ranks = makeRunner(partition({kPlain}, {{"HW", {3, 5}, "HW", {1, 4, 7}}}));
    expectRtErrorAnyLine([&] { run(*ranks, {4}, {15}); }, kChecks,
                         "Output 0: hardware shape [1, 4, 7] does not fit format HW");
    // A hardware batch of 2 raises std::invalid_argument rather than OstrelRTException, so the
    // error helpers do not fit and the exception is caught by hand.
    auto batches = makeRunner(partition({{"NHWC", {1, 2, 2, 3}, "NHWC", {2, 2, 2, 4}}}, {kPlain}));
    try {
        run(*batches, {12}, {4});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "paddedShape[0] != 1 is not supported!");
    }
}

// GoogleTest runs the parameterised tests for the modes instantiated here.
OSTREL_INSTANTIATE_FLAG_MODES(RunQuantizedFlags);

// One element already needs a buffer: the check must not wait for a second.
TEST_F(RunQuantized, AOneElementTensorWithoutABufferIsRefused) {
    // The caller has one element and the hardware four, so the size that decides whether a buffer
    // is needed has to be the caller's.
    const TensorSpec one{"HW", {1, 1}, "HW", {1, 4}, "int8"};
    auto runner = makeRunner(partition({one}, {one}));
    std::vector<int8_t> a = {7}, b = {0x55};
    const auto missing = makeView(static_cast<int8_t*>(nullptr), std::vector<std::size_t>{1});
    const auto single = [](std::vector<int8_t>& v) { return makeView(v.data(), std::vector<std::size_t>{1}); };
    expectRtErrorAnyLine([&] { runner->runQuantized({missing}, {single(b)}); }, kChecks, "Input 0 has no data");
    expectRtErrorAnyLine([&] { runner->runQuantized({single(a)}, {missing}); }, kChecks, "Output 0 has no data");
    EXPECT_EQ(runner->calls.size(), 0u);
    EXPECT_EQ(b, std::vector<int8_t>{0x55});
    // The same runner accepts a complete call after two refusals, so a refusal leaves nothing
    // behind that blocks the next run.
    runner->runQuantized({single(a)}, {single(b)});
    EXPECT_EQ(runner->calls.size(), 1u);
}

}  // namespace
