// Partition execution in "low mem": a custom graph of two operators split into two runlist
// partitions, each loading its own weight constant on its own thread, run in partition order.

#include <gmock/gmock.h>

#include <fstream>

#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

class PartitionExecutionTest : public HwRunnerTest {
protected:
    // Timer records are picked out by this name, since the timer is not owned by the fixture and
    // may hold records of other runners.
    std::string label() const { return modelDir().string(); }

    // The "execution" records of this test's label.
    std::size_t executionRecords() {
        const auto path = dir_.path() / "records.json";
        // Removes the dump of an earlier call, so that old records cannot be counted again.
        std::filesystem::remove(path);
        ostrelrt::getSubgraphTimer()->writeJson(path.string());
        const Json records = Json::parse(std::ifstream(path));
        std::size_t count = 0;
        if (records.contains("execution"))
            for (const Json& r : records["execution"]) count += r["subgraph_name"] == label();
        return count;
    }

    // Returns the sequence number of the first matching event of this run, or -1 if there is none.
    // Clear the events before the call under test, or an earlier call may answer.
    static int64_t sequenceOf(const std::string& op, const vexa::run& run) {
        for (const vexa::emu::event& e : vexa::emu::events(op))
            if (e.object == vexa::emu::id(run)) return int64_t(e.sequence);
        return -1;
    }
};

TEST_F(PartitionExecutionTest, TwoPartitionsRunOnTheirThreadsInOrder) {
    auto impl = makeGraph({});
    ASSERT_EQ(impl->numPartitions_, 2);
    // Running totals of weight constants: one constant per partition gives 1 and then 2, so
    // partition 1 owns the constant between the two totals.
    EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{1, 2}));
    const std::vector<uint16_t> input = bf16Ramp(kElements, 1.0f, 0.5f);
    // The second pass would expose state left by the first, such as a mutex still held or a buffer
    // set not returned.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        vexa::emu::clear_events();
        const auto outputs = runGraph(*impl, input);
        EXPECT_EQ(outputs[0], addBf16(input, weight(0)));
        EXPECT_EQ(outputs[1], addBf16(input, weight(1)));
        // Partition 1's run starts after partition 0's has ended, on another thread.
        const std::vector<vexa::run> runs = vexa::emu::live_runs();
        const int64_t end0 = sequenceOf("run::end", runs.at(0));
        const int64_t start1 = sequenceOf("run::start", runs.at(1));
        // Without this check an absent end event, reported as -1, would let any recorded start
        // satisfy the ordering test that follows.
        ASSERT_GE(end0, 0);
        EXPECT_GT(start1, end0);
        // Default ids compare equal, so the last comparison also fails if neither run's start
        // event is found.
        std::thread::id thread0, thread1;
        for (const auto& e : vexa::emu::events("run::start")) {
            if (e.object == vexa::emu::id(runs[0])) thread0 = e.thread;
            if (e.object == vexa::emu::id(runs[1])) thread1 = e.thread;
        }
        EXPECT_NE(thread0, std::this_thread::get_id());
        EXPECT_NE(thread1, thread0);
    }
    EXPECT_EQ(executionRecords(), 4u);  // one per partition and call
    for (int p = 0; p < 2; ++p) {
        // Taking the lock from this thread works only if no partition thread still holds it. It is
        // released again because a mutex must not be destroyed while locked.
        EXPECT_TRUE(impl->partitionMutexes_[p].try_lock());
        impl->partitionMutexes_[p].unlock();
    }
}

TEST_F(PartitionExecutionTest, AFailureOnAPartitionThreadReachesTheCaller) {
    auto impl = makeGraph({});
    const std::vector<uint16_t> input = bf16Ramp(kElements);
    // Fetched once and used for all the calls below, with index 0 for partition 0 and index 1 for
    // partition 1.
    const std::vector<vexa::run> runs = vexa::emu::live_runs();

    // Reported at the wait, so run 1 has already been started when its failure appears. The text
    // "second" must come through in the message.
    vexa::emu::inject_command_state(runs.at(1), KDS_CMD_STATE_ERROR, vexa::emu::report_at::wait, "second");
    EXPECT_THAT(failureOf([&] { runGraph(*impl, input); }),
                EndsWith("partition_execution.cpp:2690: Subgraph " + label() +
                         " execution failed: second: runlist index 1 failed! Error State=KDS_CMD_STATE_ERROR"));

    // A failed partition 0: partition 1 does not run, and the caller sees partition 0's failure.
    vexa::emu::clear_events();
    vexa::emu::inject_command_state(runs.at(0), KDS_CMD_STATE_ABORT, vexa::emu::report_at::execute, "first");
    EXPECT_THAT(failureOf([&] { runGraph(*impl, input); }), ::testing::HasSubstr("first: runlist index 0 failed!"));
    // Run 1 did start in the first failing call, so this result depends on the events having been
    // cleared since then.
    EXPECT_EQ(sequenceOf("run::start", runs.at(1)), -1);

    // The buffer set and the mutexes came back.
    EXPECT_EQ(runGraph(*impl, input)[1], addBf16(input, weight(1)));
}

void failingInitialiser(std::vector<ostrelrt::Tensor>&, std::vector<ostrelrt::Tensor>&) {
    throw std::runtime_error("initialiser failed");
}

TEST_F(PartitionExecutionTest, AFailedWeightLoadOnAThreadReachesTheCaller) {
    // Construction succeeds with the throwing initialiser, so it is first called when the graph
    // runs.
    auto impl = makeGraph({}, {{"opB", &failingInitialiser}});
    EXPECT_EQ(failureOf([&] { runGraph(*impl, bf16Ramp(kElements)); }), "initialiser failed");
    // A repeated call must report the same failure again, not carry on with weights that were
    // never loaded.
    EXPECT_EQ(failureOf([&] { runGraph(*impl, bf16Ramp(kElements)); }), "initialiser failed");
    EXPECT_FALSE(std::filesystem::exists(modelDir() / "wts_preproc.bin"));
}

TEST_F(PartitionExecutionTest, PerformanceModeRecordsOneExecutionAndBindsNothing) {
    auto impl = make(copyPartition(), {}, "mrl", modelDir().string());
    // Drops the argument events of construction, so that an empty list afterwards speaks for the
    // call alone.
    vexa::emu::clear_events();
    runBf16(*impl, bf16Ramp(kElements));
    EXPECT_TRUE(vexa::emu::events("run::set_arg_at_index").empty());
    std::size_t records = 0;
    {
        const auto path = dir_.path() / "records.json";
        ostrelrt::getSubgraphTimer()->writeJson(path.string());
        const Json all = Json::parse(std::ifstream(path));
        for (const Json& r : all["execution"]) records += r["subgraph_name"] == label();
    }
    EXPECT_EQ(records, 1u);
}

TEST_F(PartitionExecutionTest, BalancedModeBindsTheCallsOwnBuffers) {
    auto impl = make(copyPartition(), {{"perf_mem_trade_off", std::string("balanced")}});
    vexa::emu::clear_events();
    const std::vector<uint16_t> input = bf16Ramp(kElements, 4.0f);
    EXPECT_EQ(runBf16(*impl, input), input);
    // The run's input argument is the call's input parent, which the name maps still hold
    // (construction bound no buffer there).
    const std::vector<vexa::emu::run_arg> args = vexa::emu::run_args(vexa::emu::live_runs().at(0));
    // Stops the test before args[4] could read past the end of the list.
    ASSERT_GT(args.size(), 4u);
    // The name map holds the address without the accelerator's base, while the run argument
    // includes it, so the base is added before comparing. at() throws if the call has removed the
    // name from the map.
    EXPECT_EQ(args[4].value(), impl->addressMaps_[0].at("in0") + vexa::emu::accelerator_base);
    EXPECT_FALSE(impl->inputBO_[0]);
    EXPECT_FALSE(vexa::emu::events("run::set_arg_at_index").empty());
}

}  // namespace
}  // namespace ostrel_test
