// Partition execution in "low mem": a custom graph of two operators split into two runlist
// partitions, each loading its own weight constant on its own thread, run in partition order.

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <thread>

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
    const ostrelrt::SubgraphTimer::Profiler profiler(*ostrelrt::getSubgraphTimer());  // keeps executions
    auto impl = makeGraph({});
    ASSERT_EQ(impl->numPartitions_, 2);
    EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{1, 2}));
    const std::vector<uint16_t> input = bf16Ramp(kElements, 1.0f, 0.5f);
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
        ASSERT_GE(end0, 0);
        EXPECT_GT(start1, end0);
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
    const ostrelrt::SubgraphTimer::Profiler profiler(*ostrelrt::getSubgraphTimer());  // keeps executions
    auto impl = make(copyPartition(), {}, "mrl", modelDir().string());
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

// Image words holding two constants of kElements bf16 values, unlike the loader's constants.
std::vector<uint16_t> imageConstant(std::size_t k) { return bf16Ramp(kElements, -3.0f - float(k), 0.5f + float(k)); }
std::string twoConstantImage() {
    std::vector<uint16_t> values = imageConstant(0);
    const std::vector<uint16_t> second = imageConstant(1);
    values.insert(values.end(), second.begin(), second.end());
    return bf16Bytes(values);
}

// Each partition's constants lie at their own place in the image, in every mode.
TEST_F(PartitionExecutionTest, EveryModeTakesEachPartitionsConstantsFromItsPlaceInTheImage) {
    const std::vector<uint16_t> input = bf16Ramp(kElements, 2.0f);
    for (const char* mode : {"performance", "balanced", "low mem"}) {
        SCOPED_TRACE(mode);
        GraphSpec graph;
        graph.weightsImage = twoConstantImage();
        auto impl = makeGraph({{"perf_mem_trade_off", std::string(mode)}}, {}, graph);
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            const auto outputs = runGraph(*impl, input);
            EXPECT_EQ(outputs[0], addBf16(input, imageConstant(0)));
            EXPECT_EQ(outputs[1], addBf16(input, imageConstant(1)));
        }
    }
}

// Partition 0's operator names constant 1 and partition 1's names constant 0: partition 0 must
// load both, before it binds.
TEST_F(PartitionExecutionTest, ConstantsNamedOutOfOrderAreLoadedByThePartitionThatBindsThemFirst) {
    const std::vector<uint16_t> input = bf16Ramp(kElements, 1.0f, 0.5f);
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "weights image" : "constants");
        GraphSpec graph;
        graph.weights = {"wts_ext_ddr_1", "wts_ext_ddr_0"};
        if (image) graph.weightsImage = twoConstantImage();
        auto impl = makeGraph({}, {}, graph);
        EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{2, 2}));
        const std::vector<uint16_t> w0 = image ? imageConstant(0) : weight(0);
        const std::vector<uint16_t> w1 = image ? imageConstant(1) : weight(1);
        for (int call = 0; call < 20; ++call) {
            SCOPED_TRACE(call);
            const auto outputs = runGraph(*impl, input);
            EXPECT_EQ(outputs[0], addBf16(input, w1));
            EXPECT_EQ(outputs[1], addBf16(input, w0));
        }
        std::filesystem::remove(modelDir() / "wts_preproc.bin");
    }
}

// Partition 1's thread loads its weights while partition 0 runs but binds only after it has
// joined partition 0's thread: no argument of any run changes while partition 0 runs.
TEST_F(PartitionExecutionTest, NoArgumentIsSetWhilePartitionZeroRuns) {
    GraphSpec graph;
    graph.weightsImage = twoConstantImage();
    auto impl = makeGraph({}, {}, graph);
    const std::vector<vexa::run> runs = vexa::emu::live_runs();
    const std::vector<uint16_t> input = bf16Ramp(kElements, 5.0f);
    vexa::emu::clear_events();
    std::vector<std::vector<uint16_t>> outputs;
    {
        vexa::emu::run_latch latch(runs.at(0));
        std::thread caller([&] { outputs = runGraph(*impl, input); });
        ASSERT_TRUE(latch.wait_until_held(std::chrono::seconds(10)));
        // Both partition threads have made their weights buffers (the caller makes the
        // activations), and partition 1 has released its mutex: its allocation is done.
        const auto weightBuffers = [&] {
            std::size_t count = 0;
            for (const vexa::emu::event& e : vexa::emu::events("ext::bo::bo")) count += e.thread != caller.get_id();
            return count;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool allocated = false;
        while (!allocated && std::chrono::steady_clock::now() < deadline) {
            if (weightBuffers() >= 2 && impl->partitionMutexes_[1].try_lock()) {
                impl->partitionMutexes_[1].unlock();
                allocated = true;
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE(allocated);
        // Time for a binding that did not wait for the join to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        latch.release();
        caller.join();
    }
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1], addBf16(input, imageConstant(1)));

    const int64_t start0 = sequenceOf("run::start", runs[0]);
    const int64_t end0 = sequenceOf("run::end", runs[0]);
    ASSERT_GE(start0, 0);
    ASSERT_GT(end0, start0);
    std::size_t bindings = 0;
    for (const vexa::emu::event& e : vexa::emu::events("run::set_arg_at_index")) {
        EXPECT_FALSE(int64_t(e.sequence) > start0 && int64_t(e.sequence) < end0)
            << "argument " << e.index << " of run " << e.object << " set while partition 0 ran";
        ++bindings;
    }
    EXPECT_GT(bindings, 0u);  // both partitions bound the call's buffers
}

// Outside a custom graph every run is bound by the whole-model binding, and "low mem" runs the
// subgraphs as runlist partitions: partition 0 loads every constant.
TEST_F(PartitionExecutionTest, LowMemOutsideACustomGraphRunsThroughTheWholeModelBinding) {
    const std::vector<uint16_t> weights = bf16Ramp(kElements, 0.5f, 0.25f);
    const std::vector<uint16_t> input = bf16Ramp(kElements, 7.0f);
    struct Case {
        const char* name;
        bool twoSubgraphs;
        std::vector<uint32_t> partitions;
        std::vector<uint16_t> expected;
    } cases[] = {{"one subgraph", false, {1}, addBf16(input, weights)},
                 {"two subgraphs", true, {1, 1}, addBf16(addBf16(input, weights), weights)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartitionSpec spec = addWeightsPartition(weights);
        if (c.twoSubgraphs) {
            // Subgraph 1 adds the weights to the output again; its own description binds them.
            spec.transactions.push_back(QxeProgram().addBf16(5, 0, 3, 0, 5, 0, kElements).transactionBinary());
            spec.files["external_buffer_id.json_1"] = spec.externalBuffers->dump();
        }
        auto impl = make(spec, {{"perf_mem_trade_off", std::string("low mem")}});
        EXPECT_EQ(impl->partitionSizes_, c.partitions);
        EXPECT_EQ(impl->weightPrefix_, std::vector<uint32_t>(c.partitions.size(), 0));
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            EXPECT_EQ(runBf16(*impl, input), c.expected);
        }
    }
}

}  // namespace
}  // namespace ostrel_test
