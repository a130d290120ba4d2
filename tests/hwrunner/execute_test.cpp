// The execute operations end to end on the emulated accelerator: staged inputs through a
// partition's program to the outputs, in every perf_mem_trade_off mode, and every refusal.

#include <gmock/gmock.h>

#include <cstdlib>

#include "backend/tork_vexa.h"
#include "ostrelrt/exceptions.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The first mode keeps preallocated buffers; the other two serve executeBf16 alone, so loops over
// this array call only that operation.
const char* const kModes[] = {"performance", "balanced", "low mem"};

// runs() lists the runs of the whole emulated device, so its indices mean what they say only while
// a test keeps a single runner alive.
class ExecuteTest : public HwRunnerTest {
protected:
    // The only back end alive: its runs in index order (set s, subgraph g at s x count + g).
    static std::vector<vexa::run> runs() { return vexa::emu::live_runs(); }
};

TEST_F(ExecuteTest, Bf16CopiesThroughTheDeviceInEveryMode) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        // A new runner is built for each mode, so no buffer content carries over from the mode
        // before.
        auto impl = make(copyPartition(), {{"perf_mem_trade_off", std::string(mode)}});
        const std::vector<uint16_t> input = bf16Ramp(kElements, 3.0f);
        EXPECT_EQ(runBf16(*impl, input), input);
        // The second ramp differs from the first in start and step, so a call that handed back the
        // earlier output would fail here.
        const std::vector<uint16_t> again = bf16Ramp(kElements, -7.0f, 0.5f);
        EXPECT_EQ(runBf16(*impl, again), again);
    }
}

TEST_F(ExecuteTest, Bf16AddsTheWeightsInEveryMode) {
    const std::vector<uint16_t> weights = bf16Ramp(kElements, 100.0f);
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        auto impl = make(addWeightsPartition(weights), {{"perf_mem_trade_off", std::string(mode)}});
        const std::vector<uint16_t> input = bf16Ramp(kElements, 1.0f, 2.0f);
        EXPECT_EQ(runBf16(*impl, input), addBf16(input, weights));
        // The same input goes through twice: a first run that overwrote the weights or added onto
        // its own result would change the second sum.
        EXPECT_EQ(runBf16(*impl, input), addBf16(input, weights));
    }
}

TEST_F(ExecuteTest, MixedMovesInt8AndBf16Tensors) {
    PartitionSpec spec;
    // One int8 and one bf16 tensor in each direction share one parent buffer per direction, so
    // wrong element sizes or sub-buffer offsets would show up as shifted data.
    spec.hsi = hsiJson({hsiTensor("a", kShape, "int8"), hsiTensor("b", kShape)},
                       {hsiTensor("c", kShape, "int8"), hsiTensor("d", kShape)});
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(1, "part_ifm_ddr_0"), externalBuffer(2, "part_ofm_ddr_0")});
    // Sub-buffers are twice their tensors: the bf16 ones start at byte 128 of their parents.
    spec.transactions = {QxeProgram().copy(4, 0, 5, 0, 64).copy(4, 128, 5, 128, 128).transactionBinary()};
    auto impl = make(spec);
    std::vector<int8_t> a(kElements), c(kElements, 0);
    // The values run from -90 at i = 0 to 99 at i = 63, covering both signs without leaving the
    // int8 range.
    for (uint32_t i = 0; i < kElements; ++i) a[i] = int8_t(i * 3 - 90);
    std::vector<uint16_t> b = bf16Ramp(kElements, 9.0f), d(kElements, 0);
    std::vector<TensorVariant> inputs{viewOf(a), viewOf(b)}, outputs{viewOf(c), viewOf(d)};
    impl->executeMixed(inputs, outputs);
    EXPECT_EQ(c, a);
    EXPECT_EQ(d, b);

    // A float variant is neither alternative; the buffer set is free again afterwards.
    std::vector<float> f(kElements);
    // The first view is valid and only the second holds float, so the failure comes from looking
    // up the second input's type.
    std::vector<TensorVariant> floats{viewOf(a), viewOf(f)};
    // The variant's own exception reaches the caller as it is, not wrapped in an
    // OstrelRTException.
    EXPECT_THROW(impl->executeMixed(floats, outputs), std::bad_variant_access);
    // The runner has one buffer set, so if the throwing call had kept it this call would wait
    // instead of finishing.
    impl->executeMixed(inputs, outputs);
}

TEST_F(ExecuteTest, Int8SaturatesOnTheDevice) {
    PartitionSpec spec = copyPartition("int8");
    // Buffer 4 is both operands, so each output byte is the input added to itself in int8
    // arithmetic.
    spec.transactions = {QxeProgram().addI8(4, 0, 4, 0, 5, 0, kElements).transactionBinary()};
    auto impl = make(spec);
    std::vector<int8_t> in(kElements), out(kElements, 0);
    // Steps of 4 from -128 up to 124 make the doubled value pass both ends of the int8 range.
    for (uint32_t i = 0; i < kElements; ++i) in[i] = int8_t(int(i) * 4 - 128);
    std::vector<Int8View> inputs{viewOf(in)}, outputs{viewOf(out)};
    impl->executeInt8(inputs, outputs);
    for (uint32_t i = 0; i < kElements; ++i) {
        SCOPED_TRACE(i);
        // The sum is formed in int before clamping: i = 0 gives -256 and saturates to -128, i = 40
        // gives 32 + 32 = 64, and i = 63 gives 248 and saturates to 127.
        EXPECT_EQ(out[i], int8_t(std::clamp(2 * int(in[i]), -128, 127)));
    }
}

TEST_F(ExecuteTest, Int8ToBf16AndPreallocatedBf16) {
    PartitionSpec spec;
    spec.hsi = hsiJson({hsiTensor("a", kShape, "int8")}, {hsiTensor("b", kShape)});
    spec.externalBuffers = copyPartition().externalBuffers;
    // The 64 input bytes are copied twice, to output bytes 0 to 63 and 64 to 127, because 64 bf16
    // elements need 128 bytes.
    spec.transactions = {QxeProgram().copy(4, 0, 5, 0, 64).copy(4, 0, 5, 64, 64).transactionBinary()};
    auto impl = make(spec);
    std::vector<int8_t> in(kElements);
    // Values 0 to 63 are never negative, so no sign extension disturbs the bytes joined in the
    // check below.
    for (uint32_t i = 0; i < kElements; ++i) in[i] = int8_t(i);
    std::vector<uint16_t> out(kElements, 0);
    std::vector<Int8View> inputs{viewOf(in)};
    std::vector<Bf16View> outputs{viewOf(out)};
    impl->executeInt8ToBf16(inputs, outputs);
    // Each output element is two neighbouring input bytes, low byte first. For i = 1 these are 2
    // and 3, giving 0x0302; for i = 32 the index wraps to bytes 0 and 1 of the second copy, giving
    // 0x0100.
    for (uint32_t i = 0; i < kElements; ++i) EXPECT_EQ(out[i], uint16_t(in[(2 * i) % 64] | in[(2 * i + 1) % 64] << 8));

    auto copy = make(copyPartition());
    std::vector<uint16_t> x = bf16Ramp(kElements, 5.0f), y(kElements, 0);
    std::vector<Bf16View> xs{viewOf(x)}, ys{viewOf(y)};
    copy->executeBf16Preallocated(xs, ys);
    EXPECT_EQ(y, x);
}

TEST_F(ExecuteTest, TensorCountsAreCheckedBeforeABufferSetIsTaken) {
    PartitionSpec spec = copyPartition();
    // A second declared input makes the expected counts differ, two inputs and one output, so a
    // check that mixed them up would report the wrong number.
    spec.hsi["inputs"].push_back(hsiTensor("in1", kShape));
    auto impl = make(spec);
    std::vector<uint16_t> data(kElements);
    std::vector<int8_t> bytes(kElements);
    std::vector<Bf16View> three{viewOf(data), viewOf(data), viewOf(data)}, two{viewOf(data), viewOf(data)}, none, extra;
    std::vector<Int8View> three8{viewOf(bytes), viewOf(bytes), viewOf(bytes)}, two8{viewOf(bytes), viewOf(bytes)},
        none8;
    std::vector<TensorVariant> threeV{viewOf(data), viewOf(data), viewOf(data)}, twoV{viewOf(data), viewOf(data)},
        noneV;
    const std::string inputs = "Mismatch in number of input tensors. Expected:2 Actual:3";
    const std::string outputs = "Mismatch in number of output tensors. Expected:1 Actual:0";
    // The lambdas hold references to the views above. The tooManyInputs calls pass no output
    // either, so both counts are wrong there, and the expected message proves that inputs are
    // counted first.
    struct Case {
        const char* op;
        std::function<void()> tooManyInputs, noOutput;
        int inputLine, outputLine;
    } cases[] = {
        {"executeMixed", [&] { impl->executeMixed(threeV, noneV); }, [&] { impl->executeMixed(twoV, noneV); }, 2258,
         2264},
        {"executeInt8", [&] { impl->executeInt8(three8, none8); }, [&] { impl->executeInt8(two8, none8); }, 1551, 1557},
        {"executeInt8ToBf16", [&] { impl->executeInt8ToBf16(three8, none); },
         [&] { impl->executeInt8ToBf16(two8, none); }, 1740, 1746},
        {"executeBf16Preallocated", [&] { impl->executeBf16Preallocated(three, none); },
         [&] { impl->executeBf16Preallocated(two, none); }, 2068, 2074},
        {"executeBf16", [&] { impl->executeBf16(three, none, extra); }, [&] { impl->executeBf16(two, none, extra); },
         2479, 2485},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // The source line is part of the message, so each operation is shown to refuse at its own
        // check; EndsWith leaves whatever precedes the file name open.
        EXPECT_THAT(failureOf(c.tooManyInputs), EndsWith("execute.cpp:" + std::to_string(c.inputLine) + ": " + inputs));
        EXPECT_THAT(failureOf(c.noOutput), EndsWith("execute.cpp:" + std::to_string(c.outputLine) + ": " + outputs));
    }
    // The one buffer set is still free.
    std::vector<Bf16View> out{viewOf(data)};
    // With a single set, one kept by any of the ten refused calls would leave this call waiting.
    impl->executeBf16(two, out, extra);
}

TEST_F(ExecuteTest, OnlyExecuteBf16RunsWithoutPreallocatedBuffers) {
    for (const char* mode : {"balanced", "low mem"}) {
        SCOPED_TRACE(mode);
        auto impl = make(copyPartition(), {{"perf_mem_trade_off", std::string(mode)}});
        std::vector<uint16_t> data(kElements);
        std::vector<int8_t> bytes(kElements);
        // One view serves as input and output, since the four refused operations stop before they
        // use the data. The counts are right, one each, so the refusal can only be about the
        // missing buffers.
        std::vector<Bf16View> b{viewOf(data)};
        std::vector<Int8View> i8{viewOf(bytes)};
        std::vector<TensorVariant> v{viewOf(data)};
        const std::string message = ": Some VEXA BOs were not initialized, cannot continue!";
        EXPECT_THAT(failureOf([&] { impl->executeMixed(v, v); }), EndsWith("execute.cpp:2252" + message));
        EXPECT_THAT(failureOf([&] { impl->executeInt8(i8, i8); }), EndsWith("execute.cpp:1545" + message));
        EXPECT_THAT(failureOf([&] { impl->executeInt8ToBf16(i8, b); }), EndsWith("execute.cpp:1734" + message));
        EXPECT_THAT(failureOf([&] { impl->executeBf16Preallocated(b, b); }), EndsWith("execute.cpp:2062" + message));
        // The refusals leave the runner usable: executeBf16 still copies its input in the same
        // mode.
        EXPECT_EQ(runBf16(*impl, bf16Ramp(kElements)), bf16Ramp(kElements));
    }
}

TEST_F(ExecuteTest, InputsAreWrittenWholeAndSynchronisedAtTheirHardwareSize) {
    PartitionSpec spec;
    spec.hsi = hsiJson({hsiTensor("a", {1, 1, 1, 1024}, "int8")}, {hsiTensor("c", {1, 1, 1, 1024}, "int8")});
    spec.externalBuffers = copyPartition().externalBuffers;
    // The program is empty because only the host's writes and synchronisations are observed; the
    // output values are never compared.
    spec.transactions = {QxeProgram().transactionBinary()};
    auto impl = make(spec);
    // The sub-buffer's device address picks this input's events out of the log, which also records
    // other buffers.
    const uint64_t address = impl->inputSubBO_[0][0].address();
    std::vector<int8_t> a(1000), c(1024);
    std::vector<uint16_t> b(1000);
    std::vector<TensorVariant> in8{viewOf(a)}, out{viewOf(c)}, in16{viewOf(b)};
    struct Case {
        std::vector<TensorVariant>* inputs;
        // The written size follows the caller's element count, the synchronised size the
        // hardware's 1024. Both are scaled by the element type passed in, not the declared one:
        // 1000 int8 give 1000 and 1024 bytes, 1000 bf16 give 2000 and 2048.
        uint64_t written, synced;
    } cases[] = {{&in8, 1000, 1024}, {&in16, 2000, 2048}};
    for (const Case& k : cases) {
        // Clearing the log before each call keeps the first case's events out of the second case's
        // counts.
        vexa::emu::clear_events();
        impl->executeMixed(*k.inputs, out);
        std::vector<vexa::emu::event> writes, syncs;
        for (const auto& e : vexa::emu::events("bo::write"))
            if (e.address == address) writes.push_back(e);
        for (const auto& e : vexa::emu::events("bo::sync"))
            if (e.address == address) syncs.push_back(e);
        // These two are assertions because the lines after them read element 0, which an empty
        // list does not have.
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_EQ(writes[0].size, k.written);
        EXPECT_EQ(syncs[0].size, k.synced);
    }
}

// Two int8 inputs of 1024 elements and one output, over a program that does nothing.
PartitionSpec twoInt8InputsOf1024() {
    PartitionSpec spec;
    spec.hsi = hsiJson({hsiTensor("a", {1, 1, 1, 1024}, "int8"), hsiTensor("b", {1, 1, 1, 1024}, "int8")},
                       {hsiTensor("c", {1, 1, 1, 1024})});
    spec.externalBuffers = copyPartition().externalBuffers;
    spec.transactions = {QxeProgram().transactionBinary()};
    return spec;
}

TEST_F(ExecuteTest, Int8ToBf16RefusesAnInputOfAnotherSize) {
    auto impl = make(twoInt8InputsOf1024());
    std::vector<int8_t> full(1024, 5), short1(1000);
    std::vector<uint16_t> out(1024);
    // Only the second input is short, which shows that the message carries the index of the
    // offending tensor.
    std::vector<Int8View> inputs{viewOf(full), viewOf(short1)};
    std::vector<Bf16View> outputs{viewOf(out)};
    EXPECT_THAT(failureOf([&] { impl->executeInt8ToBf16(inputs, outputs); }),
                EndsWith("execute.cpp:1767: Expected Input tensor 1 size to be 1024, but is actually 1000"));
    // Inputs are checked one at a time as they are staged, so a refused call may already have
    // changed the device copy of the inputs before the bad one.
    EXPECT_EQ(vexa::emu::device_bytes(impl->inputSubBO_[0][0])[0], 5);  // input 0 went first
    std::vector<Int8View> right{viewOf(full), viewOf(full)};
    impl->executeInt8ToBf16(right, outputs);  // the set came back
}

TEST_F(ExecuteTest, AFailedRunNamesTheSubgraphAndGivesTheSetBack) {
    auto impl = make(copyPartition(), {{"num_of_keltort_threads", 2}});
    std::vector<uint16_t> in = bf16Ramp(kElements), out(kElements, 0xDEAD);
    std::vector<Bf16View> ins{viewOf(in)}, outs{viewOf(out)}, extra;
    // Calls take sets 0, 1, 0, ...: the second call runs set 1's run (index 1).
    impl->executeBf16Preallocated(ins, outs);
    // The state is reported when the call waits, so the run has been submitted and the call must
    // still skip reading its outputs.
    vexa::emu::inject_command_state(runs().at(1), KDS_CMD_STATE_ABORT, vexa::emu::report_at::wait, "broken");
    // The first call filled the vector with real results, so the marker is written again; any
    // read-back after the failure would replace it.
    std::fill(out.begin(), out.end(), 0xDEAD);
    EXPECT_THAT(failureOf([&] { impl->executeBf16Preallocated(ins, outs); }),
                EndsWith("execute.cpp:2192: Subgraph label execution failed: broken: runlist index 1 failed! Error "
                         "State=KDS_CMD_STATE_ABORT"));
    EXPECT_EQ(out, std::vector<uint16_t>(kElements, 0xDEAD));  // outputs not read

    // The failed call returned set 1 behind set 0, so the next call takes set 0 and the state goes
    // on run 0.
    vexa::emu::inject_command_state(runs().at(0), KDS_CMD_STATE_ERROR, vexa::emu::report_at::wait, "bad");
    // executeBf16 fails with the same wording as the preallocated form but from
    // partition_execution.cpp, because it runs the partition through different code.
    EXPECT_THAT(failureOf([&] { impl->executeBf16(ins, outs, extra); }),
                EndsWith("partition_execution.cpp:2690: Subgraph label execution failed: bad: runlist index 0 failed! "
                         "Error State=KDS_CMD_STATE_ERROR"));
    // Both sets are free again: two more calls run.
    impl->executeBf16(ins, outs, extra);
    // Two calls are needed to reach both sets: one call alone would leave a lost second set
    // unnoticed.
    impl->executeBf16(ins, outs, extra);
    EXPECT_EQ(out, in);
}

// A wait that fails without a command error is transient: the only buffer set keeps working, in
// the whole runlist and in runlist partitions alike.
TEST_F(ExecuteTest, AFailedWaitDoesNotRetireTheBufferSet) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        auto impl = make(copyPartition(), {{"perf_mem_trade_off", std::string(mode)}});
        const std::vector<uint16_t> input = bf16Ramp(kElements, 9.0f);
        vexa::emu::inject_exception("runlist::wait", "wait interrupted");
        // The expected text begins at the subgraph, with no file or line, so one check fits all
        // the modes. There is no runlist index or error state either, as no command reported one.
        EXPECT_THAT(failureOf([&] { runBf16(*impl, input); }),
                    EndsWith("Subgraph label execution failed: wait interrupted"));
        // With one set, both calls run on the very set whose wait has just failed.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(runBf16(*impl, input), input);
    }
}

TEST_F(ExecuteTest, EveryOperationWrapsItsRunFailure) {
    PartitionSpec spec = copyPartition("int8");
    auto impl = make(spec);
    std::vector<int8_t> in(kElements), out(kElements);
    std::vector<uint16_t> wide(kElements);
    std::vector<Int8View> i8{viewOf(in)}, o8{viewOf(out)};
    // The partition declares an int8 output, but the run fails before outputs matter, so a bf16
    // view is enough to reach the wrapping in executeInt8ToBf16.
    std::vector<Bf16View> o16{viewOf(wide)};
    std::vector<TensorVariant> iv{viewOf(in)}, ov{viewOf(out)};
    struct Case {
        std::function<void()> call;
        int line;
    } cases[] = {{[&] { impl->executeMixed(iv, ov); }, 2403},
                 {[&] { impl->executeInt8(i8, o8); }, 1675},
                 {[&] { impl->executeInt8ToBf16(i8, o16); }, 1854}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The state is injected anew for each operation and reported at execute rather than at
        // wait, so the wrapping is shown to cover submission too. One set and one subgraph make
        // run 0 the only run.
        vexa::emu::inject_command_state(runs().at(0), KDS_CMD_STATE_TIMEOUT, vexa::emu::report_at::execute, "late");
        EXPECT_THAT(failureOf(c.call), EndsWith("execute.cpp:" + std::to_string(c.line) +
                                                ": Subgraph label execution failed: late: runlist index 0 failed! "
                                                "Error State=KDS_CMD_STATE_TIMEOUT"));
    }
}

TEST_F(ExecuteTest, InputsGoToTheirExtraPaddingOffset) {
    PartitionSpec spec = copyPartition();
    // The padding applies to the input because the entry's name ends in that tensor's name, in0.
    Json ifm = externalBuffer(1, "part_ifm_ddr_in0");
    ifm["extra_padding_before"] = 64;
    spec.externalBuffers = externalBuffersJson({ifm, externalBuffer(2, "part_ofm_ddr_0")});
    // The program reads its 128 bytes from byte 64 of the input buffer, so the output matches only
    // if the input was staged behind the padding.
    spec.transactions = {QxeProgram().copy(4, 64, 5, 0, 2 * kElements).transactionBinary()};
    auto impl = make(spec);
    EXPECT_EQ(impl->inputOffsets_, (std::vector<uint64_t>{64}));
    const std::vector<uint16_t> input = bf16Ramp(kElements, 2.0f);
    EXPECT_EQ(runBf16(*impl, input), input);
    EXPECT_EQ(vexa::emu::device_bytes(impl->inputSubBO_[0][0])[0], 0);  // nothing before the offset
}

TEST_F(ExecuteTest, StagedTensorsMustFitTheirDeviceBuffers) {
    PartitionSpec spec = copyPartition();
    Json ifm = externalBuffer(1, "part_ifm_ddr_in0");
    ifm["extra_padding_before"] = 200;  // 200 + 128 bytes in a 256-byte sub-buffer
    spec.externalBuffers = externalBuffersJson({ifm, externalBuffer(2, "part_ofm_ddr_0")});
    auto impl = make(spec);
    // The 200 bf16 elements of big take 400 bytes, more than the 256-byte sub-buffer even at
    // offset 0.
    std::vector<uint16_t> in(kElements), out(kElements), big(200);
    std::vector<Bf16View> ins{viewOf(in)}, outs{viewOf(out)}, bigs{viewOf(big)}, extra;
    // The offset counts towards the limit: 128 bytes would fit alone, but 200 + 128 = 328 exceeds
    // 256.
    EXPECT_THAT(failureOf([&] { impl->executeBf16(ins, outs, extra); }),
                EndsWith("execute.cpp:1563: Input tensor 0 of 128 bytes at offset 200 does not fit its device buffer "
                         "of 256 bytes!"));

    auto plain = make(copyPartition());
    // The input fits here, so the refusal comes from the output's own size check.
    EXPECT_THAT(failureOf([&] { plain->executeBf16(ins, bigs, extra); }),
                EndsWith("execute.cpp:1690: Output tensor 0 of 400 bytes exceeds its device buffer of 256 bytes!"));
    EXPECT_THAT(failureOf([&] { plain->executeBf16(bigs, outs, extra); }),
                HasSubstr("Input tensor 0 of 400 bytes at offset 0 does not fit"));
    plain->executeBf16(ins, outs, extra);  // the set came back each time
}

// A run without its program must not pass for one that ran: whatever tork_vexa binds in the
// transaction flow, the partition is refused or its outputs are computed.
TEST_F(ExecuteTest, TorkInTheTransactionFlowReturnsNoOutputItDidNotCompute) {
    // Declared outside the try block so that the runner outlives it and can be called below.
    std::unique_ptr<ImplProbe> impl;
    try {
        impl = make(copyPartition(), {}, "zr2");
    } catch (const ostrelrt::OstrelRTException&) {
        return;  // refused at construction
    }
    const std::vector<uint16_t> input = bf16Ramp(kElements, 5.0f);
    std::vector<uint16_t> output;
    try {
        output = runBf16(*impl, input);
    } catch (const ostrelrt::OstrelRTException& e) {
        // A failure counts as a refusal only if it is the wrapped run failure; another message
        // fails the test, and so does another exception type.
        EXPECT_THAT(e.what(), HasSubstr("Subgraph label execution failed: "));
        return;
    }
    // A call that returns normally must have produced the input's copy, so output left unwritten
    // by a skipped run is caught here.
    EXPECT_EQ(output, input);
}

TEST_F(ExecuteTest, TorkRunsTheElfFlowOnTheTensorBuffers) {
    // tork_vexa binds the buffers named like the tensors at their "vexa_id".
    PartitionSpec spec;
    spec.hsi = copyPartition().hsi;
    // The ids 0 and 1 are the buffer arguments that the ELF program's copy names as source and
    // destination.
    spec.externalBuffers = externalBuffersJson({externalBuffer(0, "in0"), externalBuffer(1, "out0")});
    spec.files["subgraph.elf"] = QxeProgram().copy(0, 0, 1, 0, 2 * kElements).elfFile();
    ::setenv("VEXA_ELF_FLOW", "1", 1);
    // The variable has to be set while the runner is built. It is cleared straight afterwards, yet
    // the call below still works, because the choice is kept in elfFlow_.
    auto impl = make(spec, {}, "zr2");
    ::unsetenv("VEXA_ELF_FLOW");
    EXPECT_TRUE(impl->elfFlow_);
    const std::vector<uint16_t> input = bf16Ramp(kElements, 11.0f);
    EXPECT_EQ(runBf16(*impl, input), input);
}

// More elements than the hardware count are refused as fewer are, whichever input holds them;
// the sub-buffer would have room for them, so only this check stands in the way.
TEST_F(ExecuteTest, Int8ToBf16RefusesAnInputLargerThanItsHardwareCount) {
    auto impl = make(twoInt8InputsOf1024());
    std::vector<int8_t> full(1024, 5), large(1030, 6);
    std::vector<uint16_t> out(1024);
    std::vector<Bf16View> outputs{viewOf(out)};
    // The order matters: input 0 must be refused first. Had index 1 gone first, its valid input 0
    // would have been staged, and the zero check for index 0 would then find fives.
    for (uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        std::vector<Int8View> inputs{viewOf(full), viewOf(full)};
        inputs[index] = viewOf(large);
        EXPECT_THAT(failureOf([&] { impl->executeInt8ToBf16(inputs, outputs); }),
                    EndsWith("execute.cpp:1767: Expected Input tensor " + std::to_string(index) +
                             " size to be 1024, but is actually 1030"));
        // The host copy is examined, not the device's, so even a write that was never synchronised
        // would show. All 2048 bytes must still be zero, as 1030 bytes would have fitted.
        EXPECT_EQ(vexa::emu::host_bytes(impl->inputSubBO_[0][index]), std::vector<uint8_t>(2048, 0))
            << "the refused input was written";
    }
    std::vector<Int8View> right{viewOf(full), viewOf(full)};
    impl->executeInt8ToBf16(right, outputs);  // the set came back
}

}  // namespace
}  // namespace ostrel_test
