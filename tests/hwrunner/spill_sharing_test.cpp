// Buffer sets share the spill buffer: concurrent calls on different sets stay right because the
// device runs one context's work one command at a time. The program parks the input in the
// spill buffer, keeps the accelerator busy in the spill buffer's upper part, and only then reads
// the parked input back: a call that ran beside another on the same spill buffer would read the
// other call's input. Every output is checked element by element.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "concurrency.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

constexpr uint32_t kSpillBytes = 4096;
constexpr uint32_t kBusyOffset = 2048;  // the upper half: clear of the parked input
constexpr uint32_t kBusyCount = 256;    // bf16 values per busy op
constexpr int kBusyOps = 300;

// in0 -> spill, busy work in the spill's upper part, out0 = spill + weights.
PartitionSpec spillPartition(const std::vector<uint16_t>& weights) {
    PartitionSpec spec = addWeightsPartition(weights);
    spec.hsi["spills"] = {{"layers", {{{"name", "part_spill"}, {"offset", 0}}}}};
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(0, "part_wts_ddr"), externalBuffer(1, "part_ifm_ddr_0"),
                             externalBuffer(2, "part_ofm_ddr_0"), externalBuffer(4, "part_spills", kSpillBytes)});
    QxeProgram program;
    program.copy(4, 0, 7, 0, 2 * kElements);
    for (int op = 0; op < kBusyOps; ++op) program.addBf16(7, kBusyOffset, 7, kBusyOffset, 7, kBusyOffset, kBusyCount);
    program.addBf16(7, 0, 3, 0, 5, 0, kElements);
    spec.transactions = {program.transactionBinary()};
    return spec;
}

struct SpillCase {
    std::string mode;
    int sets;
    int threads;
};

std::string describe(const SpillCase& c) {
    std::ostringstream text;
    text << c.mode << ", " << c.sets << " sets, " << c.threads << " threads";
    return text.str();
}

class SpillSharingConcurrency : public HwRunnerTest {
protected:
    void SetUp() override {
        HwRunnerTest::SetUp();
        vexa::emu::set_event_log(false);  // thousands of calls: the log would only slow them
    }

    // A distinct input per caller and call; the values stay exact in bf16.
    static std::vector<uint16_t> inputOf(int caller, int call) {
        return bf16Ramp(kElements, float(caller * 16 + call % 16), 1.0f);
    }

    // Runs `calls` calls on each of the case's threads; returns the wrong output elements, with
    // the first wrong call described in `firstWrong`.
    static int wrongElements(ImplProbe& impl, const SpillCase& c, const std::vector<uint16_t>& weights, int calls,
                             std::string& firstWrong) {
        std::atomic<int> wrong{0};
        std::mutex noteMutex;
        Latch start(1);
        std::vector<std::unique_ptr<TimedThread>> callers;
        for (int t = 0; t < c.threads; ++t)
            callers.push_back(std::make_unique<TimedThread>([&, t] {
                ASSERT_TRUE(start.wait());
                for (int call = 0; call < calls; ++call) {
                    const std::vector<uint16_t> in = inputOf(t, call);
                    const std::vector<uint16_t> expected = addBf16(in, weights);
                    const std::vector<uint16_t> out = runBf16(impl, in);
                    int bad = 0;
                    for (uint32_t i = 0; i < kElements; ++i) bad += out[i] != expected[i];
                    if (bad == 0) continue;
                    wrong += bad;
                    std::lock_guard<std::mutex> lock(noteMutex);
                    if (firstWrong.empty())
                        firstWrong = "thread " + std::to_string(t) + " call " + std::to_string(call) +
                                     ": element 0 is " + std::to_string(fromBf16(out[0])) + ", expected " +
                                     std::to_string(fromBf16(expected[0]));
                }
            }));
        start.countDown();
        for (auto& caller : callers) EXPECT_TRUE(caller->joinWithin());
        return wrong;
    }
};

TEST_F(SpillSharingConcurrency, EveryCallReadsBackItsOwnSpill) {
    const std::vector<uint16_t> weights = bf16Ramp(kElements, 0.5f);
    // With more callers than sets, callers wait in the set queue while others hold the device.
    const SpillCase cases[] = {
        {"performance", 2, 2}, {"performance", 4, 4}, {"performance", 8, 8}, {"balanced", 2, 2},
        {"low mem", 2, 2},     {"performance", 2, 8}, {"performance", 4, 8}, {"balanced", 2, 8},
    };
    for (const SpillCase& c : cases) {
        SCOPED_TRACE(describe(c));
        auto impl = make(spillPartition(weights), {{"num_of_keltort_threads", c.sets}, {"perf_mem_trade_off", c.mode}});
        ASSERT_EQ(impl->numBufferSets_, uint32_t(c.sets));
        ASSERT_EQ(impl->spillBO_.size(), 1u);
        if (c.mode == "performance") {
            // The premise: every set's run reads and writes the one spill buffer.
            for (int s = 0; s < c.sets; ++s) EXPECT_EQ(impl->boMaps_[s].at("coalesed_spills"), impl->spillBO_[0]);
        }
        // One call alone is right: any wrong output below comes from sharing.
        ASSERT_EQ(runBf16(*impl, inputOf(0, 0)), addBf16(inputOf(0, 0), weights));
        std::string firstWrong;
        EXPECT_EQ(wrongElements(*impl, c, weights, 40, firstWrong), 0) << firstWrong;
    }
}

}  // namespace
}  // namespace ostrel_test
