// Construction of the hardware runner: options, back-end choice, device context and QoS,
// external buffers, buffer sets, the perf_mem_trade_off modes and the low-memory weight ranges.

#include <gmock/gmock.h>

#include "backend/tork_vexa.h"
#include "hwrunner/ostrel_hw_runner.h"
#include "hwrunner/quality_of_service.h"
#include "ostrelrt/exceptions.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to the shared fixture; the derived class gives these tests a suite name of their
// own.
class ConstructionTest : public HwRunnerTest {};

// Pops exactly `count` indices and returns them in the order the queue hands them out. They are
// not pushed back, so a runner drained this way should only be inspected afterwards, not run.
std::vector<uint32_t> drain(ostrelrt::BufferSetQueue& queue, std::size_t count) {
    std::vector<uint32_t> indices;
    for (std::size_t i = 0; i < count; ++i) {
        // 99 lies outside the range 0 to 7 that eight buffer sets can use. EXPECT_TRUE does not
        // stop the loop, so a pop that fails without writing leaves 99 in the result and the
        // caller's comparison fails as well.
        uint32_t index = 99;
        EXPECT_TRUE(queue.pop(index));
        indices.push_back(index);
    }
    return indices;
}

TEST_F(ConstructionTest, BufferSetsComeFromTheOptionInIncreasingOrder) {
    auto one = make(copyPartition());
    EXPECT_EQ(one->numBufferSets_, 1u);
    EXPECT_EQ(drain(one->bufferSetQueue_, 1), (std::vector<uint32_t>{0}));
    EXPECT_EQ(one->inputSubBO_.size(), 1u);

    // The option is passed as a plain int, although numBufferSets_ is compared as an unsigned
    // value.
    auto eight = make(copyPartition(), {{"num_of_keltort_threads", 8}});
    EXPECT_EQ(drain(eight->bufferSetQueue_, 8), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(eight->addressMaps_.size(), 8u);
    EXPECT_EQ(eight->outputSubBO_.size(), 8u);
    // at(0) throws if a set has no input entry at all, and the conversion to bool then checks that
    // the entry holds a buffer. This relies on the default mode, in which activation buffers are
    // allocated at construction.
    for (const auto& set : eight->inputSubBO_) EXPECT_TRUE(set.at(0));
}

TEST_F(ConstructionTest, BufferSetCountOutsideOneToEightIsRefused) {
    // 9 and 0 are the nearest values outside the accepted range. -2 shows that the count is
    // compared as a signed number: wrapped to unsigned it would be huge and would give the "cannot
    // exceed 8" text instead. The numbers 90 and 91 are part of the exception text, so a change to
    // the location it reports has to be repeated here.
    struct Case {
        int count;
        int line;
        const char* message;
    } cases[] = {
        {9, 90, "Number of KELTO Runtime threads (num_of_keltort_threads) cannot exceed 8!"},
        {0, 91, "Number of KELTO Runtime threads (num_of_keltort_threads) must be at least 1!"},
        {-2, 91, "Number of KELTO Runtime threads (num_of_keltort_threads) must be at least 1!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The exception is caught by hand because its text is checked as well as its type. FAIL()
        // returns from the test body, so the first count that is accepted ends the loop.
        try {
            make(copyPartition(), {{"num_of_keltort_threads", c.count}});
            FAIL() << "no exception";
        } catch (const ostrelrt::OstrelRTException& e) {
            EXPECT_THAT(e.what(),
                        EndsWith(std::string("construction.cpp:") + std::to_string(c.line) + ": " + c.message));
        }
    }
}

// A custom-operator connectivity entry for the standard partitions' input and output.
const char* const kCustomOpMetadata = R"({"connectivity": [{"inputs": "ifm_ddr_0", "outputs": "ofm_ddr_0"}]})";

TEST_F(ConstructionTest, DeviceNameChoosesTheBackEnd) {
    struct Case {
        const char* name;
        bool vardo;
        bool tork;
    } cases[] = {{"Marlune", true, false},
                 {"Kavel", true, false},
                 {"mrl", true, false},
                 {"kvl", true, false},
                 {"zr2", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // zr2 binds transaction binaries only per run.
        PartitionSpec spec = copyPartition();
        // Without connectivity metadata, construction for zr2 with transaction binaries throws,
        // and the back-end checks below would not be reached.
        if (c.tork) spec.files["custom_op_metadata.json"] = kCustomOpMetadata;
        auto impl = make(spec, {}, c.name);
        EXPECT_EQ(impl->useVardoBackend_, c.vardo);
        EXPECT_EQ(impl->useTorkBackend_, c.tork);
        // Must come before the cast check: dynamic_cast of a null pointer yields null, so for the
        // four names that expect no tork_vexa a runner without a back end would pass that check.
        ASSERT_TRUE(impl->backend_);
        EXPECT_EQ(dynamic_cast<ostrelrt::tork_vexa*>(impl->backend_.get()) != nullptr, c.tork);
        EXPECT_NE(impl->deviceContext(), nullptr);
    }
}

// tork_vexa's whole-model binding of transaction binaries binds nothing: such runs would
// report success with untouched outputs.
TEST_F(ConstructionTest, Zr2RefusesTransactionBinariesWithoutPerRunBinding) {
    // `refused` is true just for transaction binaries without usable connectivity. An empty
    // connectivity list counts the same as no metadata file, while ELF instruction streams need no
    // metadata.
    struct Case {
        const char* flow;
        const char* customOpMetadata;  // null: none
        bool elf;
        bool refused;
    } cases[] = {{"transaction binaries, whole-model binding", nullptr, false, true},
                 {"transaction binaries, empty connectivity", R"({"connectivity": []})", false, true},
                 {"transaction binaries, custom-operator connectivity", kCustomOpMetadata, false, false},
                 {"ELF files, whole-model binding", nullptr, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow);
        PartitionSpec spec = copyPartition();
        if (c.customOpMetadata) spec.files["custom_op_metadata.json"] = c.customOpMetadata;
        if (c.elf) {
            // Leaves the ELF file as the partition's only instruction source, so this case cannot
            // pass by way of the transaction binaries.
            spec.transactions.clear();
            spec.files["subgraph.elf"] = QxeProgram().elfFile();
            ::setenv("VEXA_ELF_FLOW", "1", 1);
        }
        // The result is kept in a string so that the environment variable, which is process-wide,
        // is cleared before any assertion runs and before the next case builds its runner. When
        // nothing is thrown the string is "no exception".
        const std::string failure = failureOf([&] { make(spec, {}, "zr2"); });
        ::unsetenv("VEXA_ELF_FLOW");
        if (c.refused)
            EXPECT_THAT(failure, EndsWith("construction.cpp:106: Device generation zr2 cannot bind the transaction "
                                          "binaries of " +
                                          partitionDir().string() +
                                          " without custom-operator connectivity: use ELF instruction streams "
                                          "(VEXA_ELF_FLOW=1)!"));
        else
            EXPECT_EQ(failure, "no exception");
    }
    // The same partition on vardo_ai_vexa runs through the whole-model binding.
    const std::vector<uint16_t> input = bf16Ramp(kElements, 3.0f);
    // The partition copies its input, so output equal to input proves that the program really ran.
    // The runner is a temporary that lives until the end of the full expression, which covers the
    // whole run.
    EXPECT_EQ(runBf16(*make(copyPartition(), {}, "mrl"), input), input);
}

// Names are matched exactly: case counts in both directions ("MRL", "marlune"), a trailing blank
// is not trimmed, and an empty name does not fall back to a default.
TEST_F(ConstructionTest, OtherDeviceNamesAreRefused) {
    for (const char* name : {"MRL", "ZR2", "marlune", "", "mrl "}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(failureOf([&] { make(copyPartition(), {}, name); }),
                    EndsWith(std::string("construction.cpp:104: Unsupported device generation '") + name +
                             "', choose from Marlune, Kavel, mrl, kvl or zr2!"));
    }
}

TEST_F(ConstructionTest, QualityOfServiceFromOptions) {
    using QoS = std::map<std::string, uint32_t>;
    const QoS defaults{{"priority", 512},
                       {"gops", 1},
                       {"fps", 1},
                       {"latency", 2000},
                       {"dma_bandwidth", 2000},
                       {"frame_execution_time", 2000},
                       {"egops", 1}};
    // Empty options still give all seven keys.
    EXPECT_EQ(ostrelrt::qualityOfService({}), defaults);

    // nullopt means that the result has no "priority" key. An unknown or wrongly capitalised word
    // does not fall back to the 512 of "normal"; it removes the entry.
    struct Case {
        const char* priority;
        std::optional<uint32_t> value;
    } priorities[] = {{"realtime", 256}, {"high", 384},          {"normal", 512},
                      {"low", 640},      {"High", std::nullopt}, {"urgent", std::nullopt}};
    for (const Case& c : priorities) {
        SCOPED_TRACE(c.priority);
        // The options hold std::any values, and any_cast needs the exact stored type, so the
        // literal is wrapped in a std::string rather than stored as a const char*.
        QoS qos = ostrelrt::qualityOfService({{"priority", std::string(c.priority)}});
        // count() is asked first because operator[] would insert a zero for an absent key and hide
        // the difference between "no priority" and "priority 0".
        EXPECT_EQ(qos.count("priority") ? std::optional<uint32_t>(qos["priority"]) : std::nullopt, c.value);
    }
    // The values are unsigned literals because that is the type the conversion asks for. Priority
    // is not given here, yet 512 is expected below: each option replaces its own default and
    // leaves the others alone.
    const QoS numbers = ostrelrt::qualityOfService({{"gops", 7u},
                                                    {"fps", 30u},
                                                    {"latency", 500u},
                                                    {"dma_bandwidth", 9u},
                                                    {"frame_execution_time", 11u},
                                                    {"egops", 13u}});
    EXPECT_EQ(numbers, (QoS{{"priority", 512},
                            {"gops", 7},
                            {"fps", 30},
                            {"latency", 500},
                            {"dma_bandwidth", 9},
                            {"frame_execution_time", 11},
                            {"egops", 13}}));
    EXPECT_THROW(ostrelrt::qualityOfService({{"latency", 500}}), std::bad_any_cast);  // an int, not unsigned
    EXPECT_THROW(ostrelrt::qualityOfService({{"priority", 1}}), std::bad_any_cast);
}

TEST_F(ConstructionTest, TheFirstRunnerOfAContainerDecidesItsQos) {
    // Contexts live as long as the process: a container no other test builds.
    PartitionSpec spec = copyPartition();
    // The context is found by the container's bytes, so these must be unique within the test
    // process. With shared bytes, a context made earlier by another test would bring its own QoS
    // and the checks on 384 and 500 would fail.
    spec.container = containerBytes("qos-first");
    auto first = make(spec, {{"priority", std::string("high")}, {"latency", 500u}});
    const std::map<std::string, uint32_t> qos = vexa::emu::qos(first->deviceContext()->hwContext);
    EXPECT_EQ(qos.at("priority"), 384u);
    EXPECT_EQ(qos.at("latency"), 500u);

    // Same container bytes in another directory: the same context, the first QoS.
    const auto hsi = writePartitionDir(dir_.path() / "other" / "0", spec);
    // `first` is still alive here and asked for "high" (384). The second runner asks for "low",
    // which would be 640 in a context of its own, but it joins the existing one and its request
    // has no effect.
    auto second = build(hsi, dir_.path() / "other" / "0", {{"priority", std::string("low")}});
    EXPECT_EQ(second->deviceContext(), first->deviceContext());
    EXPECT_EQ(vexa::emu::qos(second->deviceContext()->hwContext).at("priority"), 384u);
}

// Values are not converted, however plausible they look: "2" is not read as a count, and 384u is
// refused for priority although it is the very number that "high" maps to.
TEST_F(ConstructionTest, OptionsOfTheWrongTypeFail) {
    EXPECT_THROW(make(copyPartition(), {{"num_of_keltort_threads", std::string("2")}}), std::bad_any_cast);
    EXPECT_THROW(make(copyPartition(), {{"perf_mem_trade_off", 1}}), std::bad_any_cast);
    EXPECT_THROW(make(copyPartition(), {{"priority", 384u}}), std::bad_any_cast);
}

TEST_F(ConstructionTest, ModesAllocateWhatTheyPromise) {
    const std::vector<uint16_t> weights = bf16Ramp(kElements);
    // The two flags say what exists right after construction: "performance" allocates weights and
    // activations, "balanced" weights only, and "low mem" neither.
    struct Case {
        const char* mode;
        bool weights;
        bool activations;
    } cases[] = {{"performance", true, true}, {"balanced", true, false}, {"low mem", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto impl = make(addWeightsPartition(weights), {{"perf_mem_trade_off", std::string(c.mode)}});
        EXPECT_EQ(impl->weightsPreallocated_, c.weights);
        EXPECT_EQ(impl->activationsPreallocated_, c.activations);
        EXPECT_EQ(bool(impl->weightsBO_), c.weights);
        // at(0) also proves that the entry exists in every mode. Where activations are not
        // preallocated, the vectors still have their places, holding empty buffer objects.
        EXPECT_EQ(bool(impl->inputBO_.at(0)), c.activations);
        EXPECT_EQ(bool(impl->outputSubBO_.at(0).at(0)), c.activations);
        if (c.weights) {
            // Reads the emulator's device side, so weights that were written to the buffer but not
            // brought to the device would be noticed.
            EXPECT_EQ(vexa::emu::device_bytes(impl->weightsBO_), bytesOfString(bf16Bytes(weights)));
        }
        // The partition mutex of the construction-time weights is free again.
        EXPECT_TRUE(impl->partitionMutexes_[0].try_lock());
        // Releases the lock taken by the check above, because the runner is destroyed at the end
        // of this pass.
        impl->partitionMutexes_[0].unlock();
    }
}

TEST_F(ConstructionTest, NoModeIsPerformance) {
    auto impl = make(copyPartition());
    EXPECT_TRUE(impl->activationsPreallocated_);
    EXPECT_EQ(impl->numPartitions_, 1);
    // The copy partition has no constants, so its single partition gets a range that ends at 0.
    EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{0}));
}

// The mode must match letter for letter: neither other capitals nor the abbreviation "perf" is
// accepted. The rejected text is repeated unquoted in the message.
TEST_F(ConstructionTest, UnknownModeRepeatsItsText) {
    for (const char* mode : {"low Mem", "Low mem", "perf"}) {
        SCOPED_TRACE(mode);
        EXPECT_THAT(failureOf([&] {
                        make(copyPartition(), {{"perf_mem_trade_off", std::string(mode)}});
                    }),
                    EndsWith(std::string("construction.cpp:453: Invalid 'perf_mem_trade_off' mode ") + mode +
                             " specified, set from {performance, balanced, low mem}"));
    }
}

TEST_F(ConstructionTest, ExternalBufferFileVariants) {
    PartitionSpec empty = copyPartition();
    // Drops the description from the spec so that the empty file set on the next line is the one
    // the runner reads.
    empty.externalBuffers.reset();
    empty.files["external_buffer_id.json"] = "";
    // Compared as a whole, not with EndsWith: this message and the next carry no source location
    // in front.
    EXPECT_EQ(failureOf([&] { make(empty); }), "Error reading external_buffer_id.json1");

    PartitionSpec none = copyPartition();
    // The key is present but holds no buffers, which is an error. The next case leaves the key out
    // altogether, which is accepted and gives a null externalBuffers_.
    none.externalBuffers = Json{{"external_buffers", Json::object()}};
    EXPECT_EQ(failureOf([&] { make(none); }), "[Error] Number of external buffers found = 0!!!");

    PartitionSpec absent = copyPartition();
    absent.externalBuffers = Json{{"something_else", 1}};
    auto impl = make(absent);
    EXPECT_TRUE(impl->externalBuffers_.IsNull());

    PartitionSpec missing = copyPartition();
    missing.externalBuffers.reset();
    // Earlier cases use the same partition directory, so a file left there would still be found.
    // Resetting the spec alone is not enough to test its absence.
    std::filesystem::remove(partitionDir() / "external_buffer_id.json");
    EXPECT_THAT(failureOf([&] { make(missing); }),
                EndsWith("construction.cpp:391: ERROR!  No external_buffer_id.json found!"));
}

// Construction succeeds without a container. The buffer set count is still taken from the options,
// but no back end, sub-buffers or transaction paths are set up, and the error comes only with the
// first run.
TEST_F(ConstructionTest, WithoutContainerTheRunnerHasNoDevice) {
    PartitionSpec spec = copyPartition();
    spec.container.reset();
    auto impl = make(spec, {{"num_of_keltort_threads", 3}});
    EXPECT_EQ(impl->deviceContext(), nullptr);
    EXPECT_FALSE(impl->backend_);
    EXPECT_EQ(impl->numBufferSets_, 3u);
    EXPECT_TRUE(impl->inputSubBO_.empty());
    EXPECT_TRUE(impl->transactionPaths_.empty());

    // Every run says why the runner has no device and where the container was looked for.
    const std::string why =
        ": Some VEXA BOs were not initialized, cannot continue! The runner has no device: its "
        "device configuration container was missing at construction (looked for at " +
        (partitionDir() / "ctrl_pkts.vexbin").string() + ").";
    // One vector can serve as input and output alike because each call below has to fail for want
    // of a device. The views refer to these vectors, which therefore stay in scope until the last
    // call.
    std::vector<uint16_t> data(kElements);
    std::vector<int8_t> bytes(kElements);
    std::vector<Bf16View> in{viewOf(data)}, out{viewOf(data)}, extra;
    std::vector<Int8View> i8{viewOf(bytes)};
    std::vector<TensorVariant> v{viewOf(data)};
    // The five entry points share the explanation in `why` and differ only in the location before
    // it, so each expected suffix also shows which entry point raised the error.
    EXPECT_THAT(failureOf([&] { impl->executeBf16(in, out, extra); }), EndsWith("execute.cpp:2473" + why));
    EXPECT_THAT(failureOf([&] { impl->executeBf16Preallocated(in, out); }), EndsWith("execute.cpp:2062" + why));
    EXPECT_THAT(failureOf([&] { impl->executeMixed(v, v); }), EndsWith("execute.cpp:2252" + why));
    EXPECT_THAT(failureOf([&] { impl->executeInt8(i8, i8); }), EndsWith("execute.cpp:1545" + why));
    EXPECT_THAT(failureOf([&] { impl->executeInt8ToBf16(i8, in); }), EndsWith("execute.cpp:1734" + why));
}

TEST_F(ConstructionTest, LowMemWeightRangesFollowTheGraphConnectivity) {
    // Four operators whose "weights" name constants 0, 1, 1 and 2, in two partitions of two.
    Json metadata = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape)});
    metadata["weightsExtend"] = {hsiTensor("w0", kShape), hsiTensor("w1", kShape), hsiTensor("w2", kShape)};
    std::vector<GraphOperatorSpec> ops;
    // Constant 1 is used by the last operator of the first partition and the first operator of the
    // second, which tests how a constant shared across the boundary is counted.
    const char* weights[] = {"wts_ext_ddr_0", "wts_ext_ddr_1", "wts_ext_ddr_1", "wts_ext_ddr_2"};
    for (int g = 0; g < 4; ++g)
        ops.push_back({"op" + std::to_string(g), QxeProgram().transactionBinary(),
                       externalBuffersJson({externalBuffer(1, "ifm_ddr"), externalBuffer(2, "ofm_ddr")}),
                       Json{{"inputs", "ifm_ddr_0"}, {"weights", weights[g]}, {"outputs", "ofm_ddr_0"}}});
    const auto metadataPath = writeCustomGraphDir(modelDir(), metadata, ops);
    auto impl = build(metadataPath, modelDir(), {{"perf_mem_trade_off", std::string("low mem")}});
    EXPECT_TRUE(impl->customGraph_);
    EXPECT_EQ(impl->partitionSizes_, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(impl->numPartitions_, 2);
    // Each entry is the end of a partition's range of constants. Operators 0 and 1 use constants 0
    // and 1, so the first range ends at 2; operators 1 and 2 of the remaining pair reach constant
    // 2, so the second ends at 3. The shared constant 1 stays in the first range and is not
    // counted twice.
    EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{2, 3}));
}

TEST_F(ConstructionTest, LowMemOutsideACustomGraphGivesPartitionZeroEveryConstant) {
    PartitionSpec spec = copyPartition();
    spec.hsi["weightsExtend"] = {hsiTensor("w0", kShape), hsiTensor("w1", kShape)};
    // A second transaction binary makes a second partition, hence the sizes {1, 1}.
    spec.transactions.push_back(QxeProgram().transactionBinary());
    auto impl = make(spec, {{"perf_mem_trade_off", std::string("low mem")}});
    EXPECT_EQ(impl->partitionSizes_, (std::vector<uint32_t>{1, 1}));
    // Both ranges end at 2: partition 0 covers constants 0 and 1, and the range of partition 1 is
    // empty.
    EXPECT_EQ(impl->weightPrefix_, (std::vector<uint32_t>{2, 2}));
}

// Goes through the public constructor, which takes the index, options and initialisers by pointer,
// where the other tests build the implementation directly.
TEST_F(ConstructionTest, TheRunnerBuildsItsImplementation) {
    const auto hsi = writePartitionDir(partitionDir(), copyPartition());
    const OptionMap options{{"num_of_keltort_threads", 2}};
    const Initialisers initialisers;
    const int index = 3;
    ostrelrt::OstrelHWRunner runner(hsi.string(), partitionDir().string(), "label", &index, "unused",
                                    (partitionDir() / "wts32.bin").string(), "mrl", false, false, false, &options,
                                    &initialisers);
    EXPECT_NE(runner.deviceContext(), nullptr);
    // The name is the partition directory, not the "label" argument.
    EXPECT_EQ(runner.name(), partitionDir().string());
    EXPECT_EQ(runner.hwClusterParams()->numInputs(), 1u);

    // An error in the implementation's construction must reach the caller of the public
    // constructor with its text intact.
    EXPECT_THAT(failureOf([&] {
                    ostrelrt::OstrelHWRunner bad(hsi.string(), partitionDir().string(), "label", &index, "", "", "x",
                                                 false, false, false, &options, &initialisers);
                }),
                HasSubstr("Unsupported device generation 'x'"));
}

}  // namespace
}  // namespace ostrel_test
