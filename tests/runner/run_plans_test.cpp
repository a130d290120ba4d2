// The run paths read plans the runner made once and borrow staging that outlives the call:
// calls on one runner must still be independent of each other, whatever ran before them, on
// whichever thread, and a descriptor's fault must reach every call at the same point.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cpu_flag_guard.h"
#include "hsi_fixture.h"
#include "recording_runner.h"
#include "run_path_support.h"
#include "runner/cpu_features.h"
#include "runner/ostrel_runner.h"

namespace {

using ostrel_test::Shape;
using ostrel_test::TensorSpec;
using ostrelrt::FloatView;
using ostrelrt::Int8View;
using ostrelrt::TensorVariant;

// Output k receives staged input k's bytes (the test's partitions give them the same size);
// safe to call from several threads. `fail` makes the next execute calls throw.
class EchoRunner : public ostrelrt::OstrelRunner {
public:
    using OstrelRunner::OstrelRunner;
    std::atomic<bool> fail{false};

    void executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) override {
        if (fail) throw std::runtime_error("device failed");
        for (std::size_t k = 0; k < outputs.size(); ++k)
            std::visit([&](auto& out) { copyFrom(inputs[k], out.data(), out.size() * sizeof(*out.data())); },
                       outputs[k]);
    }
    void executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs) override {
        if (fail) throw std::runtime_error("device failed");
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            if (inputs[k].size() != outputs[k].size()) throw std::logic_error("echo of unequal sizes");
            std::memcpy(outputs[k].data(), inputs[k].data(), outputs[k].size());
        }
    }
    void executeBf16(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&,
                     std::vector<ostrelrt::Bf16View>&) override {
        throw std::logic_error("not used");
    }
    void executeBf16Preallocated(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&) override {
        throw std::logic_error("not used");
    }
    void executeInt8ToBf16(std::vector<Int8View>&, std::vector<ostrelrt::Bf16View>&) override {
        throw std::logic_error("not used");
    }

private:
    static void copyFrom(const TensorVariant& in, void* dst, std::size_t bytes) {
        std::visit(
            [&](const auto& v) {
                if (v.size() * sizeof(*v.data()) != bytes) throw std::logic_error("echo of unequal sizes");
                std::memcpy(dst, v.data(), bytes);
            },
            in);
    }
};

// Two inputs and two outputs that take every kind of staging: bf16 narrowed and re-laid with
// padded channels, 8-bit quantised with a zero point and padded pixels; back the other way.
nlohmann::json mixedPartition() {
    return ostrel_test::partition({TensorSpec("NCHW", {1, 3, 4, 5}, "NHWC", {1, 4, 5, 4}),
                                   TensorSpec("NHWC", {1, 2, 3, 5}, "NHWC", {1, 2, 4, 8}, "int8", "fp32", 0.5, 3)},
                                  {TensorSpec("NCHW", {1, 3, 4, 5}, "NHWC", {1, 4, 5, 4}),
                                   TensorSpec("NHWC", {1, 2, 3, 5}, "NHWC", {1, 2, 4, 8}, "int8", "fp32", 0.5, 3)});
}

// The tensors of one caller: inputs filled from `seed`, outputs filled with garbage.
struct Call {
    std::vector<float> in0 = std::vector<float>(60), in1 = std::vector<float>(30);
    std::vector<float> out0 = std::vector<float>(60), out1 = std::vector<float>(30);

    explicit Call(int seed) {
        for (std::size_t k = 0; k < in0.size(); ++k) in0[k] = float(seed * 7 + int(k)) * 0.37f - 9.0f;
        for (std::size_t k = 0; k < in1.size(); ++k) in1[k] = float((seed * 13 + int(k)) % 61) - 30.0f;
        garble();
    }
    void garble() {
        std::fill(out0.begin(), out0.end(), -12345.0f);
        std::fill(out1.begin(), out1.end(), -12345.0f);
    }
    std::vector<FloatView> inputs() {
        return {ostrelrt::makeView(in0.data(), Shape{60}), ostrelrt::makeView(in1.data(), Shape{30})};
    }
    std::vector<FloatView> outputs() {
        return {ostrelrt::makeView(out0.data(), Shape{60}), ostrelrt::makeView(out1.data(), Shape{30})};
    }
    void run(ostrelrt::OstrelRunner& runner) {
        garble();
        runner.runFloat(inputs(), outputs());
    }
};

class RunPlansTest : public ::testing::Test {
protected:
    std::unique_ptr<EchoRunner> makeRunner(const nlohmann::json& hsi) {
        return std::make_unique<EchoRunner>("partition-0", file_.write(hsi), false, &options_, false);
    }

    ostrel_test::HsiFile file_;
    ostrelrt::OstrelRunner::OptionMap options_;
    ostrel_test::CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(RunPlansTest, ThreadsOnOneRunnerWithDifferentTensorsGetTheirOwnResults) {
    auto runner = makeRunner(mixedPartition());
    constexpr int kThreads = 4, kCalls = 150;
    // What each thread's tensors give when nothing else runs: the round trip rounds to bf16 and
    // to the quantiser's steps, so every seed has results of its own.
    std::vector<Call> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected.emplace_back(t + 1);
        expected.back().run(*runner);
    }
    ASSERT_NE(expected[0].out0, expected[1].out0);
    ASSERT_NE(expected[0].out1, expected[1].out1);

    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Call call(t + 1);
            for (int c = 0; c < kCalls; ++c) {
                call.run(*runner);
                if (call.out0 != expected[t].out0 || call.out1 != expected[t].out1) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST_F(RunPlansTest, ACallAfterAFailedOneIsWhole) {
    auto runner = makeRunner(mixedPartition());
    Call reference(5);
    reference.run(*runner);

    Call call(5);
    // Refused before staging: one element short.
    std::vector<FloatView> shortInputs = {ostrelrt::makeView(call.in0.data(), Shape{59}),
                                          ostrelrt::makeView(call.in1.data(), Shape{30})};
    EXPECT_THROW(runner->runFloat(shortInputs, call.outputs()), ostrelrt::OstrelRTException);
    // Failed after staging, with another caller's tensors in the staging.
    runner->fail = true;
    Call other(9);
    EXPECT_THROW(other.run(*runner), std::runtime_error);
    runner->fail = false;

    call.run(*runner);
    EXPECT_EQ(call.out0, reference.out0);
    EXPECT_EQ(call.out1, reference.out1);
}

TEST_F(RunPlansTest, FloatAndEightBitCallsTakeTurnsOnOneRunner) {
    // int8 on both sides, so that both paths accept the partition; the padding channels of the
    // staged input must be zero on every call, whatever the previous call left there.
    auto runner = makeRunner(ostrel_test::partition({TensorSpec("NCHW", {1, 3, 2, 2}, "NHWC", {1, 2, 2, 4}, "int8")},
                                                    {TensorSpec("NHWC", {1, 2, 2, 4}, "NHWC", {1, 2, 2, 4}, "int8")}));
    std::vector<float> floatIn(12), floatOut(16);
    std::vector<int8_t> bytesIn(12), bytesOut(16);
    for (std::size_t k = 0; k < 12; ++k) bytesIn[k] = int8_t(k * 9 + 1);
    std::memcpy(floatIn.data(), bytesIn.data(), 12);  // the float path reads the bytes as they are
    std::vector<int8_t> expectedBytes(16, 0);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < 4; ++p) expectedBytes[p * 4 + c] = bytesIn[c * 4 + p];
    std::vector<float> expectedFloats(16);
    for (std::size_t k = 0; k < 16; ++k) expectedFloats[k] = float(expectedBytes[k]);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::fill(bytesOut.begin(), bytesOut.end(), int8_t(-1));
        runner->runQuantized({ostrelrt::makeView(bytesIn.data(), Shape{12})},
                             {ostrelrt::makeView(bytesOut.data(), Shape{16})});
        EXPECT_EQ(bytesOut, expectedBytes);
        std::fill(floatOut.begin(), floatOut.end(), -1.0f);
        runner->runFloat({ostrelrt::makeView(floatIn.data(), Shape{12})},
                         {ostrelrt::makeView(floatOut.data(), Shape{16})});
        EXPECT_EQ(floatOut, expectedFloats);
    }
}

TEST_F(RunPlansTest, ADescriptorFaultReachesEveryCallAfterTheCallerChecks) {
    // An 8-bit NCHW input with a hardware batch of 2 cannot be padded: a planning fault.
    auto runner = makeRunner(ostrel_test::partition({TensorSpec("NCHW", {1, 2, 2, 2}, "NCHW", {2, 2, 2, 2}, "int8")},
                                                    {TensorSpec("NCHW", {1, 2, 2, 2}, "NCHW", {1, 2, 2, 2}, "int8")}));
    std::vector<float> in(8, 1.0f), out(8);
    const auto run = [&](uint32_t inputElements) {
        runner->runFloat({ostrelrt::makeView(in.data(), Shape{inputElements})},
                         {ostrelrt::makeView(out.data(), Shape{8})});
    };
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        try {
            run(8);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "paddedShape[0] != 1 is not supported!");
        }
        // The caller's element count is checked first.
        ostrel_test::expectRtError([&] { run(7); }, "src/runner/run_checks.cpp", 1160,
                                   "Input 0 number of elements mismatch: received 7 expected 8");
    }
}

}  // namespace
