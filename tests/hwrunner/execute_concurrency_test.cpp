// Concurrent execute calls on one runner: independent buffer sets in "performance", waiting for
// a free set, a stopped queue, and the serialised per-call buffers of "balanced" and "low mem".
// Orderings are proved by waiting for states (latches, waiting counts), never by sleeping.

#include <gmock/gmock.h>

#include <atomic>

#include "concurrency.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

// Runs several threads against one runner and checks that every caller gets the result of its own
// input. Where the order matters, a run_latch holds one emulated run in progress, the test waits
// until the other caller has reached the expected state, and only then releases the latch. The
// held call cannot finish before that release, so it has to come before the join of its thread.
// Threads are joined through joinWithin, which turns a call that never returns into a failed
// expectation.
class ExecuteConcurrency : public HwRunnerTest {
protected:
    // A distinct input per caller and call, so that a mixed-up buffer set shows.
    static std::vector<uint16_t> inputOf(int caller, int call) {
        // Caller 3 in call 10 starts at 24 + 2 = 26 with a step of 0.5. Each caller has its own
        // block of eight start values, which repeats after eight calls.
        return bf16Ramp(kElements, float(caller * 8 + call % 8), caller % 2 ? 0.5f : 1.0f);
    }
};

TEST_F(ExecuteConcurrency, PerformanceModeServesManyCallersOnItsSets) {
    auto impl = make(copyPartition(), {{"num_of_keltort_threads", 4}});
    // The threads only count mismatches, and the test compares the total once they have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<TimedThread>> callers;
    // Eight callers share four sets, so callers outnumber sets and a set is reused many times over
    // the 200 calls.
    for (int t = 0; t < 8; ++t)
        callers.push_back(std::make_unique<TimedThread>([&, t] {
            for (int call = 0; call < 25; ++call) {
                std::vector<uint16_t> in = inputOf(t, call), out(kElements, 0);
                std::vector<Bf16View> ins{viewOf(in)}, outs{viewOf(out)}, extra;
                // Alternates between the two bf16 operations, so both take sets from the same
                // queue and give them back.
                if (call % 2)
                    impl->executeBf16(ins, outs, extra);
                else
                    impl->executeBf16Preallocated(ins, outs);
                if (out != in) ++wrong;
            }
        }));
    for (auto& caller : callers) EXPECT_TRUE(caller->joinWithin());
    EXPECT_EQ(wrong, 0);
}

// The device runs the runner's context one submission at a time: while set 0 is held on it, a
// call on set 1 does its host-side work (its input staged and synchronised to the device) and
// then waits for the device, not for set 0's call.
TEST_F(ExecuteConcurrency, ACallOnAnotherSetStagesItsInputWhileOneIsHeld) {
    auto impl = make(copyPartition(), {{"num_of_keltort_threads", 2}});
    const vexa::hw_context& hw = impl->deviceContext_->hwContext;
    vexa::emu::run_latch latch(vexa::emu::live_runs().at(0));  // set 0's run
    const std::vector<uint16_t> held = inputOf(1, 0);
    std::vector<uint16_t> heldOut;
    TimedThread first([&] { heldOut = runBf16(*impl, held); });
    ASSERT_TRUE(latch.wait_until_held(kPatience));
    const std::vector<uint16_t> other = inputOf(2, 0);
    std::vector<uint16_t> otherOut;
    TimedThread second([&] { otherOut = runBf16(*impl, other); });
    ASSERT_TRUE(eventually([&] { return vexa::emu::submissions_waiting(hw) == 1; }));
    std::vector<uint8_t> staged = bytesOfString(bf16Bytes(other));
    staged.resize(impl->inputSubBO_[1][0].size(), 0);  // the sub-buffer is twice the tensor
    EXPECT_EQ(vexa::emu::device_bytes(impl->inputSubBO_[1][0]), staged)
        << "set 1's input reaches the device while set 0 runs";
    EXPECT_EQ(impl->bufferSetQueue_.waiting(), 0u);  // set 1 was free
    EXPECT_FALSE(first.finished());
    EXPECT_FALSE(second.finished());
    latch.release();
    ASSERT_TRUE(first.joinWithin());
    ASSERT_TRUE(second.joinWithin());
    EXPECT_EQ(heldOut, held);
    EXPECT_EQ(otherOut, other);
}

TEST_F(ExecuteConcurrency, WithOneSetTheSecondCallWaitsForTheFirst) {
    auto impl = make(copyPartition());
    vexa::emu::run_latch latch(vexa::emu::live_runs().at(0));
    const std::vector<uint16_t> a = inputOf(1, 0), b = inputOf(2, 0);
    std::vector<uint16_t> outA, outB;
    TimedThread first([&] { outA = runBf16(*impl, a); });
    ASSERT_TRUE(latch.wait_until_held(kPatience));
    TimedThread second([&] { outB = runBf16(*impl, b); });
    // A waiting count of 1 proves that the second call has reached the queue. Checking only that
    // it has not finished would also pass if its thread had not started yet.
    ASSERT_TRUE(eventually([&] { return impl->bufferSetQueue_.waiting() == 1; }));
    EXPECT_FALSE(second.finished());
    latch.release();
    ASSERT_TRUE(first.joinWithin());
    ASSERT_TRUE(second.joinWithin());
    EXPECT_EQ(outA, a);  // the second call wrote its input only after the first had read its output
    EXPECT_EQ(outB, b);
}

TEST_F(ExecuteConcurrency, AWaitingCallFailsWhenTheQueueStops) {
    auto impl = make(copyPartition());
    vexa::emu::run_latch latch(vexa::emu::live_runs().at(0));
    TimedThread first([&] { runBf16(*impl, inputOf(0, 0)); });
    ASSERT_TRUE(latch.wait_until_held(kPatience));
    std::string failure;
    TimedThread second([&] { failure = failureOf([&] { runBf16(*impl, inputOf(1, 0)); }); });
    ASSERT_TRUE(eventually([&] { return impl->bufferSetQueue_.waiting() == 1; }));
    // Stopping the queue ends the wait of the second call but leaves the first one alone: it still
    // holds its set and finishes after the release below.
    impl->bufferSetQueue_.stop();
    ASSERT_TRUE(second.joinWithin());
    // The string is written by the second thread, so it is read only after the successful join
    // above.
    EXPECT_THAT(failure, EndsWith("execute.cpp:1539: No buffer set available: the runner is being destroyed!"));
    latch.release();
    EXPECT_TRUE(first.joinWithin());
}

TEST_F(ExecuteConcurrency, BalancedCallsTakeTheRunnerOneAtATime) {
    const std::vector<uint16_t> weights = bf16Ramp(kElements, 50.0f);
    // Two sets are requested, yet this mode has no preallocated tensor buffers to go with them, so
    // four callers compete for the runner itself.
    auto impl = make(addWeightsPartition(weights),
                     {{"num_of_keltort_threads", 2}, {"perf_mem_trade_off", std::string("balanced")}});
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<TimedThread>> callers;
    for (int t = 0; t < 4; ++t)
        callers.push_back(std::make_unique<TimedThread>([&, t] {
            for (int call = 0; call < 10; ++call) {
                const std::vector<uint16_t> in = inputOf(t, call);
                if (runBf16(*impl, in) != addBf16(in, weights)) ++wrong;
            }
        }));
    for (auto& caller : callers) EXPECT_TRUE(caller->joinWithin());
    EXPECT_EQ(wrong, 0);
}

TEST_F(ExecuteConcurrency, LowMemCallsWithPartitionThreadsFromManyCallers) {
    auto impl = makeGraph({{"num_of_keltort_threads", 2}});
    // With fewer than two partitions there would be no work to divide between partitions, and the
    // rest of the test would prove little.
    ASSERT_EQ(impl->numPartitions_, 2);
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<TimedThread>> callers;
    for (int t = 0; t < 3; ++t)
        callers.push_back(std::make_unique<TimedThread>([&, t] {
            for (int call = 0; call < 6; ++call) {
                const std::vector<uint16_t> in = inputOf(t, call);
                const auto out = runGraph(*impl, in);
                // Each output adds its own weights to the same input, so swapped partitions show
                // up as well as data mixed between callers.
                if (out[0] != addBf16(in, weight(0)) || out[1] != addBf16(in, weight(1))) ++wrong;
            }
        }));
    for (auto& caller : callers) EXPECT_TRUE(caller->joinWithin());
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ostrel_test
