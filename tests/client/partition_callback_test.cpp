/*
 * Checks how a partition call picks the float or the 8-bit run path, how the 8-bit path compares
 * element counts, and what a refused call leaves in the thread's timers. The fixture writes tensor
 * descriptors to a metadata file and builds a runner from it whose overridden execute operations
 * only note that they were reached. The tests ask choosePartitionPath for its answer or send
 * buffers through runPartition, then read that trace. Output buffers are not looked at, because
 * the overrides write nothing.
 */
#include "client/partition_callback.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "runner/cpu_features.h"
#include "runner/cpu_flag_guard.h"
#include "runner/hsi_fixture.h"

namespace {

using namespace ostrel_test;
using nlohmann::json;
using ostrelrt::OstrelRunner;
using ostrelrt::client::blobElementCount;
using ostrelrt::client::choosePartitionPath;
using ostrelrt::client::ModelArg;
using ostrelrt::client::PartitionPath;
using ostrelrt::client::runPartition;
using ostrelrt::client::ThreadTimers;

// Counts the execute calls that reach it; the run path in front of it is under test elsewhere.
class CountingRunner : public OstrelRunner {
public:
    using OstrelRunner::OstrelRunner;
    void executeBf16(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&,
                     std::vector<ostrelrt::Bf16View>&) override {
        ++calls;
    }
    void executeMixed(std::vector<ostrelrt::TensorVariant>&, std::vector<ostrelrt::TensorVariant>&) override {
        ++calls;
    }
    void executeBf16Preallocated(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&) override {
        ++calls;
    }
    void executeInt8(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Int8View>&) override { ++calls; }
    void executeInt8ToBf16(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Bf16View>&) override { ++calls; }
    // One sum over the five operations, so 0 means that no run got through, whichever path it
    // would have taken.
    int calls = 0;
};

json descriptor(const std::string& name, const std::string& cpuDtype, std::vector<int> cpuShape,
                const std::string& format = "NHWC") {
    json d = tensorDescriptor(name);
    d["cpu_dtype"] = cpuDtype;
    // The match is exact: "fp32" gives bf16 hardware tensors, while "int8", "bf16" and "FP32" all
    // end up as int8.
    d["hw_dtype"] = cpuDtype == "fp32" ? "bf16" : "int8";
    d["cpu_format"] = format;
    d["hw_format"] = format;
    d["cpu_shape"] = cpuShape;
    d["hw_shape"] = cpuShape;
    return d;
}

class PartitionCallback : public ::testing::Test {
protected:
    // The runner is handed the address of options_, a fixture member, so it must not outlive the
    // test that made it.
    std::unique_ptr<CountingRunner> runner(const json& inputs, const json& outputs) {
        const std::string path = file_.write(json{{"inputs", inputs}, {"outputs", outputs}});
        return std::make_unique<CountingRunner>("p", path, false, &options_, false);
    }

    HsiFile file_;
    OstrelRunner::OptionMap options_;
    // Sets the processor flag for the test's duration, so that the outcome does not hang on the
    // machine it runs on.
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(PartitionCallback, FloatPathOnlyWhenInputZeroAndOutputZeroAreFp32) {
    struct Case {
        const char *in0, *in1, *out0;
        PartitionPath path;
    };
    // The first two rows differ from each other in input 1 and output 0, and only output 0
    // matters: int8 at input 1 still gives Float. The last two show that neither another spelling
    // nor another float type counts as fp32.
    const Case cases[] = {
        {"fp32", "int8", "fp32", PartitionPath::Float},     {"fp32", "fp32", "int8", PartitionPath::Quantized},
        {"int8", "fp32", "fp32", PartitionPath::Quantized}, {"FP32", "fp32", "fp32", PartitionPath::Quantized},
        {"bf16", "fp32", "fp32", PartitionPath::Quantized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in0) + "/" + c.in1 + "/" + c.out0);
        auto r = runner(json::array({descriptor("a", c.in0, {1, 2, 2, 3}), descriptor("b", c.in1, {1})}),
                        json::array({descriptor("o", c.out0, {1, 2})}));
        EXPECT_EQ(choosePartitionPath(*r->hwClusterParams()), c.path);
    }
    // A partition without an input or output descriptor takes the 8-bit path, whose count
    // check then refuses the call.
    EXPECT_EQ(
        choosePartitionPath(*runner(json::array(), json::array({descriptor("o", "fp32", {1})}))->hwClusterParams()),
        PartitionPath::Quantized);
}

TEST(BlobElementCount, ProductOfTheDimensions) {
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    // No dimensions means a scalar: the empty product is 1, not 0.
    EXPECT_EQ(blobElementCount({}), 1u);
    EXPECT_EQ(blobElementCount({1, 3, 224, 224}), 150528u);
    // A zero dimension wins even where the other factors, 2^40 times 2^40, would overflow 64 bits.
    EXPECT_EQ(blobElementCount({uint64_t{1} << 40, 0, uint64_t{1} << 40}), 0u);
    // 2^64 does not fit, so the count stops at the largest value instead of wrapping to 0, which
    // could pass for an empty tensor.
    EXPECT_EQ(blobElementCount({uint64_t{1} << 32, uint64_t{1} << 32}), most);
    EXPECT_EQ(blobElementCount({most}), most);
}

// The 8-bit path compares each tensor's element count with its descriptor's before anything
// runs: inputs first, then outputs.
TEST_F(PartitionCallback, QuantizedSizesAreCheckedBeforeTheRun) {
    // Input 0 holds 224 * 224 * 3 = 150528 elements. The cases pass it as {1, 3, 224, 224}, which
    // is accepted because counts are compared and not the order of dimensions.
    auto r = runner(json::array({descriptor("a", "int8", {1, 224, 224, 3}), descriptor("b", "int8", {10})}),
                    json::array({descriptor("o", "int8", {1, 10})}));
    // Far smaller than the shapes claim, which does no harm as long as each call is refused before
    // its data is touched.
    char buffer[8] = {};
    struct Case {
        std::vector<std::vector<uint64_t>> in, out;
        std::string message;
    };
    // The first case is wrong in both lists, 3 * 224 * 223 = 149856 at input 0 and 11 at the
    // output, and the message must name the input. The second has an empty shape, counted as 1.
    // The last two put the output one above and one below its 10.
    const Case cases[] = {
        {{{1, 3, 224, 223}, {10}},
         {{1, 11}},
         "ERROR: Input tensor 0 size 149856 from the x86 wrapper does not match the size150528 in ostrelrt-hsi.json"},
        {{{1, 3, 224, 224}, {}},
         {{10}},
         "ERROR: Input tensor 1 size 1 from the x86 wrapper does not match the size10 in ostrelrt-hsi.json"},
        {{{1, 3, 224, 224}, {2, 5}},
         {{1, 11}},
         "ERROR: Output tensor 0 size 11 from the x86 wrapper does not match the size 10 in ostrelrt-hsi.json"},
        {{{1, 3, 224, 224}, {10}},
         {{9}},
         "ERROR: Output tensor 0 size 9 from the x86 wrapper does not match the size 10 in ostrelrt-hsi.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<ModelArg> in, out;
        for (const auto& s : c.in) in.push_back({buffer, s});
        for (const auto& s : c.out) out.push_back({buffer, s});
        EXPECT_EQ(whatOf<std::runtime_error>([&] { runPartition(*r, in, out, nullptr); }), c.message);
    }
    // The runner is shared by the cases, so this one check covers them all.
    EXPECT_EQ(r->calls, 0);
}

// The interval starts before the checks, so a refused call leaves it running without a record.
TEST_F(PartitionCallback, RefusedCallLeavesTheIntervalRunning) {
    auto r = runner(json::array({descriptor("a", "int8", {4})}), json::array({descriptor("o", "int8", {4})}));
    char buffer[8] = {};
    ThreadTimers timers;
    EXPECT_THROW(runPartition(*r, {{buffer, {5}}}, {{buffer, {4}}}, &timers), std::runtime_error);
    // The lookup gives a pointer that is null for a thread without a timer, hence the assertion
    // before it is used.
    const auto* timer = timers.find(ostrelrt::client::currentThreadId());
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->running());
    // Records are still JSON null because no interval has ended on this timer.
    EXPECT_TRUE(timer->records().is_null());
}

// The callback's own choice, made from what the runner planned when it was built: the execute
// operation that a call reaches shows the run path it took (runFloat ends in executeMixed,
// runQuantized in executeInt8), so 8-bit buffers are never read as floats nor floats as bytes.
class PathRecordingRunner : public CountingRunner {
public:
    using CountingRunner::CountingRunner;
    void executeMixed(std::vector<ostrelrt::TensorVariant>&, std::vector<ostrelrt::TensorVariant>&) override {
        reached.push_back(PartitionPath::Float);
    }
    void executeInt8(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Int8View>&) override {
        reached.push_back(PartitionPath::Quantized);
    }
    // Kept as a list, so a call that reached two operations, or none of these two, differs from
    // the single expected entry.
    std::vector<PartitionPath> reached;
};

TEST_F(PartitionCallback, ACallTakesThePathOfInputZeroAndOutputZero) {
    struct Case {
        const char *in0, *in1, *out0, *out1;
        PartitionPath path;
    };
    // The second and third rows change input 1 and the outputs: only output 0 moves the call to
    // the 8-bit path. "fp32 " with its trailing blank is not trimmed and so is no fp32.
    const Case cases[] = {
        {"fp32", "fp32", "fp32", "fp32", PartitionPath::Float},
        {"fp32", "int8", "fp32", "int8", PartitionPath::Float},
        {"fp32", "fp32", "int8", "fp32", PartitionPath::Quantized},
        {"int8", "fp32", "fp32", "fp32", PartitionPath::Quantized},
        {"FP32", "fp32", "fp32", "fp32", PartitionPath::Quantized},
        {"fp32", "fp32", "fp32 ", "fp32", PartitionPath::Quantized},
        {"int8", "int8", "int8", "int8", PartitionPath::Quantized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in0) + "/" + c.in1 + " -> " + c.out0 + "/" + c.out1);
        const std::string path = file_.write(json{
            {"inputs", json::array({descriptor("a", c.in0, {1, 4}, "HW"), descriptor("b", c.in1, {1, 4}, "HW")})},
            {"outputs", json::array({descriptor("o", c.out0, {1, 4}, "HW"), descriptor("p", c.out1, {1, 4}, "HW")})}});
        PathRecordingRunner r("p", path, false, &options_, false);
        EXPECT_EQ(choosePartitionPath(r.runPlans()), c.path);
        // Four floats give 16 bytes, enough for four elements of either type, so the same buffers
        // serve both paths.
        std::vector<float> a(4, 1.0f), b(4, 2.0f), o(4), q(4);
        // Shapes differ from the descriptors' {1, 4} on purpose; each still multiplies to 4
        // elements, which gets it past the count check.
        const std::vector<ModelArg> in{{a.data(), {1, 4}}, {b.data(), {4}}};
        const std::vector<ModelArg> out{{o.data(), {2, 2}}, {q.data(), {1, 1, 4}}};
        runPartition(r, in, out, nullptr);
        EXPECT_EQ(r.reached, std::vector<PartitionPath>{c.path});
    }
}

}  // namespace
