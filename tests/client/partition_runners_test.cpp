// A model instance over real partition directories: its hardware runners built on the emulated
// accelerator, the model library's partition callback and the host's direct runs, checked
// byte for byte.

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/model_arg_blob.h"
#include "client/model_registry.h"
#include "client_test_util.h"
#include "common/scratch_working_dir.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"
#include "fixtures/partition_dir.h"
#include "fixtures/qxe_program.h"
#include "hwrunner/ostrel_hw_runner.h"
#include "hwrunner/subgraph_timer.h"
#include "runner/cpu_features.h"
#include "runner/cpu_flag_guard.h"

namespace {

using namespace ostrel_test;
using ostrelrt::OstrelRTException;
using ostrelrt::client::ModelArg;
using ostrelrt::client::TensorArg;

// Tensors of hardware shape {1, 4, 4, 4}, as in the CPU layout.
const std::vector<uint32_t> kShape{1, 4, 4, 4};
// Must stay the product of kShape, 1 * 4 * 4 * 4, since buffers, copy lengths and expected
// messages are built on it.
constexpr std::size_t kElements = 64;

// `count` inputs and as many outputs; the program copies input t to output t. Input and output
// sub-buffers are twice a tensor's byte size apart.
PartitionSpec copyPartition(std::size_t count, const std::string& hwDtype, const std::string& cpuDtype) {
    std::vector<Json> inputs, outputs;
    for (std::size_t t = 0; t < count; ++t) {
        inputs.push_back(hsiTensor("in" + std::to_string(t), kShape, hwDtype, cpuDtype));
        outputs.push_back(hsiTensor("out" + std::to_string(t), kShape, hwDtype, cpuDtype));
    }
    PartitionSpec spec;
    spec.hsi = hsiJson(inputs, outputs);
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(1, "part_ifm_ddr_0"), externalBuffer(2, "part_ofm_ddr_0")});
    // A bf16 element takes two bytes and an int8 element one: 128 bytes per tensor, or 64.
    const uint32_t bytes = uint32_t(kElements) * (hwDtype == "bf16" ? 2 : 1);
    QxeProgram program;
    // For bf16, tensor 1 is copied from offset 256 to offset 256 with length 128, so the 128 bytes
    // between two tensors are not touched. Input and output use the same offsets.
    for (uint32_t t = 0; t < count; ++t) program.copy(4, 2 * bytes * t, 5, 2 * bytes * t, bytes);
    spec.transactions = {program.transactionBinary()};
    return spec;
}

// Floats that bf16 holds exactly, so the float path gives them back bit for bit.
std::vector<float> exactFloats(std::size_t count, float start) {
    std::vector<float> values(count);
    // The remainder keeps values between start - 50 and start + 49 for any count. bf16 carries 8
    // significant bits, so whole numbers up to 256 in size survive; a large or fractional start
    // could lose bits.
    for (std::size_t i = 0; i < count; ++i) values[i] = start + float(i % 100) - 50.0f;
    return values;
}

std::vector<int8_t> bytesFrom(std::size_t count, int start) {
    std::vector<int8_t> values(count);
    // Values past 127 wrap: with start 1, element 126 is 127 and element 127 is -128. Up to 256
    // elements stay distinct, so a shifted or swapped item shows.
    for (std::size_t i = 0; i < count; ++i) values[i] = int8_t(start + int(i));
    return values;
}

// The summary file of the calling thread's timing records.
std::string summaryFileName() {
    // The name carries the id of the thread that calls this, so it must be asked for on the thread
    // that did the runs.
    return "cpu_inference_summary_" + std::to_string(ostrelrt::client::currentThreadId()) + ".json";
}

std::vector<uint8_t> blobOf(const std::vector<ModelArg>& in, const std::vector<ModelArg>& out) {
    std::vector<uint8_t> blob;
    ostrelrt::client::encodeModelArgBlob(blob, in, out);
    return blob;
}

// Compares bits and not values, so 0.0 and -0.0 differ. The sizes are compared first, which keeps
// memcmp from reading past the shorter vector.
template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

class PartitionRunners : public ::testing::Test {
protected:
    // dir_ is built from temp_'s path, so temp_ has to be declared before it; members are
    // initialised in order of declaration.
    PartitionRunners() : dir_(temp_.path()) {}
    // The emulator's settings, events and injected failures are reached through free functions and
    // not through an object, so each test starts by clearing what the one before left there.
    void SetUp() override { vexa::emu::reset(); }

    // partition-info.json, the fixture model library and the given partitions.
    void writeModel(const std::vector<PartitionSpec>& partitions, const std::string& runnerType = "hw",
                    bool profilingEnabled = false) {
        // The partition count is taken from the list, and partition p goes to the subdirectory
        // named p. A test may call this again to rewrite its model; subdirectories beyond the new
        // list are not removed here.
        PartitionInfoSpec info;
        info.numQxePartitions = int(partitions.size());
        info.runnerType = runnerType;
        info.tesvikProfilingEnabled = profilingEnabled;
        dir_.writePartitionInfo(info);
        // Once only: overwriting a library that is loaded would change it under the process.
        if (library_.empty()) library_ = dir_.copyModelLibrary();
        for (std::size_t p = 0; p < partitions.size(); ++p)
            writePartitionDir(dir_.dir() / std::to_string(p), partitions[p]);
    }
    Options options() const {
        Options o = dir_.options();
        o.deviceName = "mrl";
        return o;
    }
    // Looks the record up by the library's path, so writeModel must have run first to set
    // library_.
    ostrel_fixture::ModelLibraryRecord& record() { return modelLibraryRecord(library_); }

    TempDir temp_;
    ModelDirBuilder dir_;
    std::filesystem::path library_;
};

TEST_F(PartitionRunners, OneRunnerPerPartitionOverItsDirectory) {
    writeModel({copyPartition(1, "bf16", "fp32"), copyPartition(2, "int8", "int8")});
    Impl impl = createModel(options());
    const auto& runners = privateOf(impl).runners();
    // Stops here on a wrong count, as at(p) below would otherwise throw.
    ASSERT_EQ(runners.size(), 2u);
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        ASSERT_NE(runners.at(p), nullptr);
        EXPECT_EQ(runners.at(p)->name(), (dir_.dir() / std::to_string(p)).string());
        // Partition 0 has one input and partition 1 has two, so runners built over each other's
        // directories would show.
        EXPECT_EQ(runners.at(p)->hwClusterParams()->numInputs(), p + 1);
        EXPECT_NE(runners.at(p)->deviceContext(), nullptr);
    }
}

// An instance that ends releases its runners from the last partition down: every device buffer
// of partition 1's runner goes before any of partition 0's.
TEST_F(PartitionRunners, RunnersAreReleasedInDescendingPartitionOrder) {
    vexa::emu::set_event_log(true);  // the buffers' creation and release are read from it
    // Lists buffers and sub-buffers in the order of their creation, counting from the last time
    // the events were cleared.
    const auto created = [] {
        std::vector<uint64_t> objects;
        for (const auto& e : vexa::emu::events()) {
            if (e.op == "bo::bo" || e.op == "bo::sub_buffer") objects.push_back(e.object);
        }
        return objects;
    };
    // How many buffers a runner of partition 0 makes on its own.
    writeModel({copyPartition(1, "bf16", "fp32")});
    // The instance is dropped at once; only the number of buffers it created is wanted, as the
    // measure for splitting the next instance's list.
    createModel(options()).reset();
    const std::size_t firstRunners = created().size();
    ASSERT_GT(firstRunners, 0u);

    writeModel({copyPartition(1, "bf16", "fp32"), copyPartition(2, "int8", "int8")});
    // Without this the buffers of the first instance would be counted among those of the second.
    vexa::emu::clear_events();
    Impl impl = createModel(options());
    const std::vector<uint64_t> objects = created();
    ASSERT_GT(objects.size(), firstRunners);
    // The split takes partition 0's runner to be built first and to make as many buffers as it did
    // alone. If 5 were made alone and 14 now, the first 5 belong to partition 0 and the other 9 to
    // partition 1.
    const std::set<uint64_t> first(objects.begin(), objects.begin() + firstRunners);
    const std::set<uint64_t> second(objects.begin() + firstRunners, objects.end());
    vexa::emu::clear_events();
    impl.reset();
    std::vector<int> owners;  // 0 or 1 per released buffer, in release order
    for (const auto& e : vexa::emu::events("bo::release")) {
        // A released object that is in neither set is passed over, so only this instance's buffers
        // are judged.
        if (first.count(e.object)) owners.push_back(0);
        if (second.count(e.object)) owners.push_back(1);
    }
    // No buffer may be left unreleased; otherwise the order below would be checked on a part of
    // them.
    ASSERT_EQ(owners.size(), objects.size());
    // Sorted when read backwards means 1, 1, ..., 0, 0 when read forwards: no buffer of partition
    // 1 goes after one of partition 0.
    EXPECT_TRUE(std::is_sorted(owners.rbegin(), owners.rend()));
    EXPECT_EQ(owners.front(), 1);
}

TEST_F(PartitionRunners, RunnerTypesThatRunElsewhereGetNoRunnerButTheirFilesAreRead) {
    for (const char* type : {"qxesim", "zeb_mlir", "zeb_be"}) {
        SCOPED_TRACE(type);
        // Batch size 4 stands in partition 0 only. Partition 1 gives none and partition 2 gives
        // 2.5, which is not taken, so 4 must remain.
        PartitionSpec batched = copyPartition(1, "bf16", "fp32");
        batched.hsi["device_batch_size"] = 4;
        PartitionSpec plain = copyPartition(1, "bf16", "fp32");
        PartitionSpec fractional = copyPartition(1, "bf16", "fp32");
        fractional.hsi["device_batch_size"] = 2.5;
        writeModel({batched, plain, fractional}, type);
        Impl impl = createModel(options());
        const auto& runners = privateOf(impl).runners();
        ASSERT_EQ(runners.size(), 3u);
        // The partitions keep their entries in the map, with a null runner, so a lookup by index
        // still finds something to test.
        for (const auto& [p, runner] : runners) EXPECT_EQ(runner, nullptr) << p;
        EXPECT_EQ(privateOf(impl).deviceBatchSize(), 4u);
        // The instance has to go before the registry check at the end of the loop, which expects
        // that no instance is left.
        impl.reset();

        // Partition 1 gets no runner for these types, yet creation fails without its file. The
        // next pass of the loop writes the file again.
        std::filesystem::remove(dir_.dir() / "1" / "ostrelrt-hsi.json");
        const std::string missing = (dir_.dir() / "1" / "ostrelrt-hsi.json").string();
        EXPECT_EQ(whatOf<std::invalid_argument>([&] { createModel(options()); }),
                  "ostrelrt-hsi JSON path " + missing + " not valid!");
        EXPECT_EQ(ostrelrt::client::existingModelRegistry(), nullptr);
    }
}

TEST_F(PartitionRunners, TheLastPartitionThatGivesABatchSizeWins) {
    struct Case {
        std::vector<Json> sizes;
        uint32_t expected;
    };
    // A null entry leaves the key out. In the first row 2 replaces 4; in the second the silent
    // partitions do not reset the 4; in the third neither the fraction nor the string "3" is
    // taken, and 1 is what remains.
    const Case cases[] = {{{4, Json(), 2}, 2}, {{4, Json(), Json()}, 4}, {{Json(), 2.5, "3"}, 1}};
    for (const Case& c : cases) {
        std::vector<PartitionSpec> partitions;
        for (const Json& size : c.sizes) {
            partitions.push_back(copyPartition(1, "bf16", "fp32"));
            if (!size.is_null()) partitions.back().hsi["device_batch_size"] = size;
        }
        // With this type no runner is made, so the test covers the reading of the files alone.
        writeModel(partitions, "qxesim");
        EXPECT_EQ(privateOf(createModel(options())).deviceBatchSize(), c.expected);
    }
}

// Each runner records its context initialisation under its label and partition index.
TEST_F(PartitionRunners, RunnersCarryTheLabelOrElseTheModelDirectory) {
    writeModel({copyPartition(1, "bf16", "fp32"), copyPartition(1, "int8", "int8")});
    for (const std::string label : {"", "net"}) {
        SCOPED_TRACE(label);
        Options o = options();
        o.label = label;
        Impl impl = createModel(o);
        const auto file = temp_.path() / ("timer" + label + ".json");
        // The timer is shared by the whole process and may still hold entries of earlier
        // instances.
        ostrelrt::getSubgraphTimer()->writeJson(file.string());
        const Json records = Json::parse(std::ifstream(file));
        const Json& init = records.at("context_init");
        ASSERT_GE(init.size(), 2u);
        const std::string expected = label.empty() ? dir_.dir().string() : label;
        for (std::size_t p = 0; p < 2; ++p) {
            // Takes the last two entries, which belong to the instance just made: of six entries,
            // numbers 4 and 5 are partitions 0 and 1.
            const Json& entry = init.at(init.size() - 2 + p);
            EXPECT_EQ(entry.at("subgraph_name"), expected);
            EXPECT_EQ(entry.at("cluster_id"), std::to_string(p));
        }
    }
}

TEST_F(PartitionRunners, MetadataThatDoesNotParse) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    // Replaces the valid file that writeModel has just put there, so the order of these two lines
    // matters.
    const auto hsi = dir_.write("0/ostrelrt-hsi.json", "{\"inputs\": [");
    EXPECT_EQ(whatOf<OstrelRTException>([&] { createModel(options()); }),
              located("partition_paths.cpp", 1237) + "Error: failed to parse JSON file " + hsi.string() + "\n");
}

// The runner's own located message stays inside the instance's.
TEST_F(PartitionRunners, RunnerFailuresAreWrappedWithTheirLocation) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    Options o = options();
    // One more than the limit of 8 that the message names.
    o.optionMap["num_of_keltort_threads"] = 9;
    const std::string text = whatOf<OstrelRTException>([&] { createModel(o); });
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the given prefix. The other tests here use the same form.
    EXPECT_EQ(
        text.rfind(located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: src/hwrunner/", 0),
        0u)
        << text;
    EXPECT_NE(text.find(": Number of KELTO Runtime threads (num_of_keltort_threads) cannot exceed 8!"),
              std::string::npos)
        << text;
    // A creation that fails must not leave a registry behind when there is no other instance.
    EXPECT_EQ(ostrelrt::client::existingModelRegistry(), nullptr);

    // Exceptions of other kinds are wrapped the same way.
    o.optionMap["num_of_keltort_threads"] = std::string("2");
    const std::string cast = whatOf<OstrelRTException>([&] { createModel(o); });
    EXPECT_EQ(cast.rfind(located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: ", 0), 0u)
        << cast;
}

TEST_F(PartitionRunners, LayerProfilingSwitchesTheTimelineOn) {
    struct Case {
        bool compiledWithProfiling;
        // Three states: asked for, refused, or not mentioned, in which case the key is left out of
        // the options.
        std::optional<bool> requested;
        bool layerProfiling;
    };
    // Profiling needs both sides: the model compiled with it and the host asking for it. Of the
    // four rows only the first has both.
    const Case cases[] = {{true, true, true}, {true, false, false}, {true, std::nullopt, false}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.compiledWithProfiling) + " " +
                     (c.requested ? std::to_string(*c.requested) : "-"));
        // A timeline setting made by the first case would otherwise still be there for the later
        // ones, which expect none.
        vexa::emu::reset();
        writeModel({copyPartition(1, "bf16", "fp32")}, "hw", c.compiledWithProfiling);
        Options o = options();
        if (c.requested) o.optionMap["tesvik_profiling"] = *c.requested;
        Impl impl = createModel(o);
        EXPECT_EQ(privateOf(impl).layerProfiling(), c.layerProfiling);
        const auto settings = vexa::emu::ini_settings();
        // An absent setting is compared as an empty string, so one line covers both outcomes.
        EXPECT_EQ(settings.count("Debug.ml_timeline") ? settings.at("Debug.ml_timeline") : "",
                  c.layerProfiling ? "true" : "");
    }
}

TEST_F(PartitionRunners, FailingTimelineSettingIsIgnoredAndAWrongTypeIsNot) {
    writeModel({copyPartition(1, "bf16", "fp32")}, "hw", true);
    Options o = options();
    o.optionMap["tesvik_profiling"] = true;
    // Makes the emulator's setting call fail, while the instance must still be created with its
    // runner.
    vexa::emu::inject_exception("ini::set", "no such setting");
    Impl impl = createModel(o);
    EXPECT_NE(privateOf(impl).runners().at(0), nullptr);
    EXPECT_TRUE(vexa::emu::ini_settings().empty());
    impl.reset();

    // An int is not turned into a bool: std::any gives its value back only as the exact type
    // stored. This error reaches the host as it is, without the wrapping that failures of a
    // runner's creation get.
    o.optionMap["tesvik_profiling"] = 1;
    EXPECT_THROW(createModel(o), std::bad_any_cast);
}

// --- the model library's callback

class PartitionCallbackRuns : public PartitionRunners {
protected:
    // The model library hands each partition the blob it received.
    void forwardToPartition(uint32_t partition, const std::vector<uint8_t>& blob) {
        // The empty byte list stands for passing on the received blob;
        // BlobSizeShorterThanItsEntriesIsRefused gives bytes of its own instead.
        record().partitionCalls = {{partition, {}}};
        // Only the blob's size is kept, so the caller may pass a temporary, but its tensor counts
        // and shapes must be those of the later run.
        record().partArgsSize[partition] = blob.size();
    }
};

TEST_F(PartitionCallbackRuns, FloatPartitionRunsThroughTheModelLibrary) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    Impl impl = createModel(options());
    std::vector<float> in = exactFloats(kElements, 3.0f), out(kElements, -1.0f);
    const std::vector<ModelArg> inputs{{in.data(), {1, 4, 4, 4}}}, outputs{{out.data(), {1, 4, 4, 4}}};
    forwardToPartition(0, blobOf(inputs, outputs));
    impl->runModelNew(inputs, outputs);
    EXPECT_TRUE(sameBytes(out, in));
}

TEST_F(PartitionCallbackRuns, QuantizedPartitionRunsThroughTheModelLibrary) {
    writeModel({copyPartition(2, "int8", "int8")});
    Impl impl = createModel(options());
    // The ranges do not meet, -30 to 33 and 40 to 103, so outputs that were swapped could not
    // pass.
    std::vector<int8_t> a = bytesFrom(kElements, -30), b = bytesFrom(kElements, 40);
    std::vector<int8_t> x(kElements, 0x55), y(kElements, 0x55);
    // The blob's shapes need only match the descriptors' element counts.
    const std::vector<ModelArg> inputs{{a.data(), {64}}, {b.data(), {1, 4, 16}}};
    const std::vector<ModelArg> outputs{{x.data(), {1, 4, 4, 4}}, {y.data(), {64}}};
    forwardToPartition(0, blobOf(inputs, outputs));
    impl->runModelNew(inputs, outputs);
    EXPECT_TRUE(sameBytes(x, a));
    EXPECT_TRUE(sameBytes(y, b));
}

TEST_F(PartitionCallbackRuns, QuantizedSizeMismatchReachesTheHostThroughTheModelLibrary) {
    writeModel({copyPartition(1, "int8", "int8")});
    Impl impl = createModel(options());
    std::vector<int8_t> a(kElements + 1), x(kElements, 0x55);
    const std::vector<ModelArg> inputs{{a.data(), {65}}}, outputs{{x.data(), {64}}};
    forwardToPartition(0, blobOf(inputs, outputs));
    // The partition's std::runtime_error crosses the model library and arrives with its type and
    // text unchanged.
    EXPECT_EQ(whatOf<std::runtime_error>([&] { impl->runModelNew(inputs, outputs); }),
              "ERROR: Input tensor 0 size 65 from the x86 wrapper does not match the size64 in ostrelrt-hsi.json");
    // The fill value is still in place, so the refused call wrote no output.
    EXPECT_EQ(x, std::vector<int8_t>(kElements, 0x55));
}

TEST_F(PartitionCallbackRuns, PartitionWithoutRunnerOrEntry) {
    writeModel({copyPartition(1, "bf16", "fp32"), copyPartition(1, "bf16", "fp32")}, "qxesim");
    Options o = options();
    // Profiling is on so that the missing timer further down means something; with it off there
    // might be none anyway.
    o.hostProfiling = 1;
    Impl impl = createModel(o);
    float v = 0;
    // One float serves as input and output, which is enough because both calls fail before reading
    // it.
    const std::vector<ModelArg> tensors{{&v, {1}}};
    forwardToPartition(0, blobOf(tensors, tensors));
    EXPECT_EQ(whatOf<std::runtime_error>([&] { impl->runModelNew(tensors, tensors); }),
              "ERROR: HW runner 0 not initialized properly, cannot continue!");
    // Refused before anything is timed.
    EXPECT_EQ(privateOf(impl).timers().find(ostrelrt::client::currentThreadId()), nullptr);
    // The fixture library has no ostrel_part_1_getArgsSize.
    record().partitionCalls = {{1, {}}};
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { impl->runModelNew(tensors, tensors); }), "run_operations.cpp",
                         "ERROR: the model library's ostrel_part_1_getArgsSize entry is not bound, cannot continue!"));
}

// On the float path the sizes are the run path's to check.
TEST_F(PartitionCallbackRuns, FloatSizeMismatchIsTheRunPathsMessage) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    Impl impl = createModel(options());
    std::vector<float> in(kElements + 1), out(kElements, -1.0f);
    const std::vector<ModelArg> inputs{{in.data(), {65}}}, outputs{{out.data(), {64}}};
    forwardToPartition(0, blobOf(inputs, outputs));
    const std::string text = whatOf<OstrelRTException>([&] { impl->runModelNew(inputs, outputs); });
    // The text starts with the run path's own source location, so nothing was wrapped around it on
    // the way to the host.
    EXPECT_EQ(text.rfind("src/runner/", 0), 0u) << text;
    EXPECT_NE(text.find(": Input 0 number of elements mismatch: received 65 expected 64"), std::string::npos) << text;
    EXPECT_EQ(out, std::vector<float>(kElements, -1.0f));
}

// The size the model library gives for its partition blob is checked against what the blob
// declares, so a short size cannot make the callback read past the blob.
TEST_F(PartitionCallbackRuns, BlobSizeShorterThanItsEntriesIsRefused) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    Impl impl = createModel(options());
    std::vector<float> in(kElements), out(kElements);
    const std::vector<ModelArg> inputs{{in.data(), {1, 4, 4, 4}}}, outputs{{out.data(), {1, 4, 4, 4}}};
    const std::vector<uint8_t> blob = blobOf(inputs, outputs);
    // The handed bytes and the stated size are cut by the same 8, so they agree with each other
    // and only the entries declare more than there is.
    record().partitionCalls = {{0, std::vector<uint8_t>(blob.begin(), blob.end() - 8)}};
    record().partArgsSize[0] = blob.size() - 8;
    // The full blob has 112 bytes, which makes 104 after the cut.
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { impl->runModelNew(inputs, outputs); }), "model_arg_blob.cpp",
                         "ERROR: model argument blob of 104 bytes is too short for output 0 (at byte 80)"));
}

TEST_F(PartitionCallbackRuns, HostProfilingRecordsOneIntervalPerCall) {
    // Declared before the instance, so the scratch directory is still current when the instance
    // writes its summary on release.
    const ScratchWorkingDirectory records;  // the summary file lands in the working directory
    writeModel({copyPartition(1, "bf16", "fp32")});
    Options o = options();
    o.hostProfiling = 1;
    Impl impl = createModel(o);
    std::vector<float> in = exactFloats(kElements, 1.0f), out(kElements);
    const std::vector<ModelArg> inputs{{in.data(), {1, 4, 4, 4}}}, outputs{{out.data(), {1, 4, 4, 4}}};
    forwardToPartition(0, blobOf(inputs, outputs));
    impl->runModelNew(inputs, outputs);
    impl->runModelNew(inputs, outputs);
    const auto* timer = privateOf(impl).timers().find(ostrelrt::client::currentThreadId());
    ASSERT_NE(timer, nullptr);
    // Both calls came from this thread and so add to one timer, one entry each.
    EXPECT_EQ(timer->records()[0]["QXE Inference"].size(), 2u);
    EXPECT_FALSE(timer->running());
    // The summary is looked for after the release, and the timer pointer must not be used from
    // here on.
    impl.reset();
    EXPECT_TRUE(std::filesystem::exists(records.path() / summaryFileName()));
}

// Servers load a second model while the first serves calls: the callbacks' registry lookups
// must not race the registry changes of other instances.
class PartitionCallbackConcurrency : public PartitionCallbackRuns {
protected:
    // Sets the flag before the test body starts its threads, so they do not run while it is being
    // changed.
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(PartitionCallbackConcurrency, RunsThroughTheModelLibraryWhileOtherInstancesComeAndGo) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    Options o = options();
    o.optionMap["num_of_keltort_threads"] = 4;
    Impl impl = createModel(o);
    // The second model has its own directory and library copy, so what its instances do is not
    // counted in this fixture's record.
    ModelDirBuilder other(temp_.path(), "other");
    other.writePartitionInfo();
    other.copyModelLibrary();

    constexpr int kThreads = 4, kRuns = 20, kChurns = 200;
    std::vector<float> in = exactFloats(kElements, 7.0f);
    {
        std::vector<float> probe(kElements);
        // Only the size of this blob is used, so the probe buffer may go out of scope before the
        // threads start; each thread later passes an output of its own with the same shape.
        forwardToPartition(0, blobOf({{in.data(), {1, 4, 4, 4}}}, {{probe.data(), {1, 4, 4, 4}}}));
    }
    // Results are counted in atomics and judged after the join, which keeps the assertions on the
    // main thread.
    std::atomic<int> runs{0}, wrong{0}, failed{0}, churned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<float> out(kElements);
            const std::vector<ModelArg> inputs{{in.data(), {1, 4, 4, 4}}}, outputs{{out.data(), {1, 4, 4, 4}}};
            // A thread stops only when it has done 20 runs and all 200 churns are over. The runs
            // thus go on for as long as instances come and go, however the speeds compare.
            for (int r = 0; r < kRuns || churned < kChurns; ++r) {
                // Clears the previous result, since a run that wrote nothing would otherwise pass
                // with old, correct values.
                std::fill(out.begin(), out.end(), -1.0f);
                try {
                    impl->runModelNew(inputs, outputs);
                    // The input is shared by the threads, which only hand it over to be read; the
                    // output belongs to one thread.
                    if (!sameBytes(out, in)) ++wrong;
                } catch (const std::exception&) {
                    ++failed;
                }
                ++runs;
            }
        });
    }
    threads.emplace_back([&] {
        // The only place that changes churned, so it ends at exactly 200. Each pass registers an
        // instance and releases it straight away.
        for (; churned < kChurns; ++churned) createModel(other.options()).reset();
    });
    // The threads hold references to locals of this test, so they must end before any of those go.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    // Each attempt of the threads reached this library's entry once; the churned instances ran
    // nothing.
    EXPECT_EQ(record().modelNewCalls, runs);
    ASSERT_NE(ostrelrt::client::existingModelRegistry(), nullptr);
    // The long-lived instance alone is left: none of the 200 others stays registered.
    EXPECT_EQ(ostrelrt::client::existingModelRegistry()->size(), 1u);
}

// --- direct runs

TensorArg tensorArg(void* data, int32_t index, const char* dtype, std::vector<uint64_t> shape) {
    // The record borrows data and does not copy the elements, so the buffer must live until the
    // run is over. WeightRecordsReachTheRunPathOnlyInTheCustomFlows also passes null here.
    TensorArg t;
    t.data = data;
    t.index = index;
    t.dtype = dtype;
    t.shape = std::move(shape);
    return t;
}

TEST_F(PartitionRunners, DirectFloatRunInIndexOrder) {
    writeModel({copyPartition(2, "bf16", "fp32")});
    Impl impl = createModel(options());
    std::vector<float> a = exactFloats(kElements, 5.0f), b = exactFloats(kElements, -7.0f);
    std::vector<float> x(kElements), y(kElements);
    // Both lists give index 1 before index 0; the indices tie a to x and b to y.
    impl->runTensors({tensorArg(b.data(), 1, "fp32", {1, 4, 4, 4}), tensorArg(a.data(), 0, "fp32", {1, 4, 4, 4})},
                     {tensorArg(y.data(), 1, "fp32", {1, 4, 4, 4}), tensorArg(x.data(), 0, "fp32", {1, 4, 4, 4})}, {});
    EXPECT_TRUE(sameBytes(x, a));
    EXPECT_TRUE(sameBytes(y, b));
}

// D = 2 over a batch of 3: the partition sees two slots per tensor; the second batch's second
// slot reads item 0 again and writes scratch, so nothing past item 2 of the output moves.
TEST_F(PartitionRunners, DirectRunInDeviceBatches) {
    // Two inputs and two outputs of one item each make the two slots of a device batch of 2.
    PartitionSpec spec = copyPartition(2, "int8", "int8");
    spec.hsi["device_batch_size"] = 2;
    writeModel({spec});
    Impl impl = createModel(options());
    ASSERT_EQ(privateOf(impl).deviceBatchSize(), 2u);
    // Three items of 64 bytes: the first device batch takes items 0 and 1, the second takes item 2
    // and fills up.
    const std::vector<int8_t> in = bytesFrom(3 * kElements, 1);
    std::vector<int8_t> out(4 * kElements, 0x55);  // item 3 is a guard
    // The run gets a copy through a non-const pointer, while in stays as the reference for the
    // last check.
    std::vector<int8_t> input = in;
    impl->runTensors({tensorArg(input.data(), 0, "int8", {3, 4, 4, 4})},
                     {tensorArg(out.data(), 0, "int8", {3, 4, 4, 4})}, {});
    EXPECT_TRUE(sameBytes(std::vector<int8_t>(out.begin(), out.begin() + 3 * kElements), in));
    // The padded slot has an output too; had it gone to the caller's buffer, it would have landed
    // in item 3.
    EXPECT_EQ(std::vector<int8_t>(out.begin() + 3 * kElements, out.end()), std::vector<int8_t>(kElements, 0x55));
    EXPECT_EQ(input, in);
}

// Input 0 decides the path for the whole call, whatever the other records say.
TEST_F(PartitionRunners, DirectRunTakesThe8BitPathFromInputZero) {
    writeModel({copyPartition(2, "int8", "int8")});
    Impl impl = createModel(options());
    std::vector<int8_t> a = bytesFrom(kElements, 3), b = bytesFrom(kElements, -70), x(kElements), y(kElements);
    // The buffers hold 64 bytes each. Taking the fp32 of the other records at its word would mean
    // 256 bytes and run past their ends.
    impl->runTensors({tensorArg(a.data(), 0, "int8", {1, 4, 4, 4}), tensorArg(b.data(), 1, "fp32", {1, 4, 4, 4})},
                     {tensorArg(x.data(), 0, "fp32", {1, 4, 4, 4}), tensorArg(y.data(), 1, "fp32", {1, 4, 4, 4})}, {});
    EXPECT_TRUE(sameBytes(x, a));
    EXPECT_TRUE(sameBytes(y, b));
}

TEST_F(PartitionRunners, DirectRunWithoutRunnerNamesTheLabel) {
    // This runner type leaves the map with a null runner. A direct run names the label in its
    // message, where the callback names the partition index.
    writeModel({copyPartition(1, "bf16", "fp32")}, "zeb_be");
    Options o = options();
    o.label = "net";
    Impl impl = createModel(o);
    float v = 0;
    EXPECT_EQ(whatOf<std::runtime_error>(
                  [&] { impl->runTensors({tensorArg(&v, 0, "fp32", {1})}, {tensorArg(&v, 0, "fp32", {1})}, {}); }),
              "ERROR: net HW runner not initialized properly, cannot continue!");
}

TEST_F(PartitionRunners, DirectRunsTimeOneIntervalOverAllBatches) {
    const ScratchWorkingDirectory records;  // the summary file lands in the working directory
    PartitionSpec spec = copyPartition(1, "int8", "int8");
    writeModel({spec});
    Options o = options();
    o.hostProfiling = 1;
    Impl impl = createModel(o);
    // Four items with no device_batch_size in the metadata, so the run is split into batches of
    // one, yet only one interval is recorded.
    std::vector<int8_t> in = bytesFrom(4 * kElements, 0), out(4 * kElements);
    impl->runTensors({tensorArg(in.data(), 0, "int8", {4, 4, 4, 4})}, {tensorArg(out.data(), 0, "int8", {4, 4, 4, 4})},
                     {});
    EXPECT_TRUE(sameBytes(out, in));
    const auto* timer = privateOf(impl).timers().find(ostrelrt::client::currentThreadId());
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->records()[0]["QXE Inference"].size(), 1u);

    // An interval the host started runs on and ends with the run.
    impl->startTimer("X");
    impl->runTensors({tensorArg(in.data(), 0, "int8", {4, 4, 4, 4})}, {tensorArg(out.data(), 0, "int8", {4, 4, 4, 4})},
                     {});
    EXPECT_FALSE(timer->running());
    EXPECT_EQ(timer->records()[0]["QXE Inference"].size(), 1u);
    EXPECT_EQ(timer->records()[0]["X"].size(), 1u);
    impl.reset();
    EXPECT_TRUE(std::filesystem::exists(records.path() / summaryFileName()));
}

// The custom-operator flow: runner 0 gets the operators' entries, and a direct run goes
// through them without device batches.
TEST_F(PartitionRunners, CustomOperatorRunnerRunsWithTheOperatorsEntries) {
    CustomOpSpec op;
    op.opName = "conv";
    op.preprocess = ostrel_fixture::kPreprocess;
    op.postprocess = ostrel_fixture::kPostprocess;
    op.extra = Json{{"connectivity", Json::array()}};  // the runner binds the whole model
    dir_.writeCustomOp(op);
    const auto opLibrary = dir_.copyCustomOpLibrary("libs");
    PartitionSpec spec = copyPartition(1, "bf16", "fp32");
    // The op_name in a descriptor ties that tensor to the operator, which is how its entries get
    // called around the run.
    spec.hsi["inputs"][0]["op_name"] = "conv";
    spec.hsi["outputs"][0]["op_name"] = "conv";
    spec.hsi["device_batch_size"] = 4;  // not used in this flow
    writePartitionDir(dir_.dir() / "0", spec);
    Impl impl = createModel(options());
    const auto& runner = privateOf(impl).runners().at(0);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->name(), (dir_.dir() / "0").string());
    // Compares addresses, so the runner must hold the functions of this very library copy and not
    // equal ones from another.
    EXPECT_EQ(reinterpret_cast<void*>(runner->preprocessOps().at("conv")),
              loadedSymbol(opLibrary, ostrel_fixture::kPreprocess));
    EXPECT_EQ(reinterpret_cast<void*>(runner->postprocessOps().at("conv")),
              loadedSymbol(opLibrary, ostrel_fixture::kPostprocess));

    std::vector<float> in = exactFloats(kElements, 9.0f), out(kElements, -1.0f);
    impl->runTensors({tensorArg(in.data(), 0, "fp32", {1, 4, 4, 4})}, {tensorArg(out.data(), 0, "fp32", {1, 4, 4, 4})},
                     {});
    EXPECT_TRUE(sameBytes(out, in));
    const auto& calls = customOpCalls(opLibrary);
    // One call before the run and one after it. Had the batch size of 4 been used, the single item
    // would have been padded to more slots.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, ostrel_fixture::kPreprocess);
    EXPECT_EQ(calls[1].entry, ostrel_fixture::kPostprocess);
}

// A custom graph: one runner over the model directory with custom_graph_metadata.json as its
// metadata; with no operator entries a direct run passes the tensors through unchanged.
TEST_F(PartitionRunners, CustomGraphRunnerWorksOnTheModelDirectory) {
    const Json metadata = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape)});
    // The operator copies 2 * 64 = 128 bytes, one whole bf16 tensor, from input to output, so
    // correct results equal the input.
    const std::vector<GraphOperatorSpec> ops = {
        {"op0", QxeProgram().copy(4, 0, 5, 0, 2 * kElements).transactionBinary(),
         externalBuffersJson({externalBuffer(1, "ifm_ddr"), externalBuffer(2, "ofm_ddr")}),
         Json{{"inputs", "ifm_ddr_0"}, {"outputs", "ofm_ddr_0"}}}};
    writeCustomGraphDir(dir_.dir(), metadata, ops);
    CustomOpSpec op;
    op.opName = "op0";
    // Leaves the operator without entries, so the tensors reach the run with no pre- or
    // postprocessing.
    op.cApis = false;
    dir_.writeGraphOperator("op0", op);
    Impl impl = createModel(options());
    ASSERT_TRUE(privateOf(impl).customGraphFlow());
    const auto& runner = privateOf(impl).runners().at(0);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->name(), dir_.dir().string());
    EXPECT_EQ(runner->hwClusterParams()->numOutputs(), 1u);

    std::vector<float> in = exactFloats(kElements, 2.0f), out(kElements, -1.0f);
    impl->runTensors({tensorArg(in.data(), 0, "fp32", {1, 4, 4, 4})}, {tensorArg(out.data(), 0, "fp32", {1, 4, 4, 4})},
                     {});
    EXPECT_TRUE(sameBytes(out, in));
}

// In the custom-operator flows the host's weight records reach the run path as they are; in the
// partition-info flow they are not used.
TEST_F(PartitionRunners, WeightRecordsReachTheRunPathOnlyInTheCustomFlows) {
    std::vector<float> in = exactFloats(kElements, 3.0f), out(kElements);
    // The second record is empty on purpose, with null data, no type and no shape; it must be
    // counted and not dropped.
    const std::vector<TensorArg> weights = {tensorArg(in.data(), 0, "fp32", {4}), tensorArg(nullptr, 7, "", {})};
    writeModel({copyPartition(1, "bf16", "fp32")});
    {
        // The inner scope ends this instance before the directory is changed to the
        // custom-operator flow.
        Impl impl = createModel(options());
        impl->runTensors({tensorArg(in.data(), 0, "fp32", {1, 4, 4, 4})},
                         {tensorArg(out.data(), 0, "fp32", {1, 4, 4, 4})}, weights);
        EXPECT_TRUE(sameBytes(out, in));
    }
    CustomOpSpec op;
    op.opName = "conv";
    op.extra = Json{{"connectivity", Json::array()}};
    dir_.writeCustomOp(op);
    dir_.copyCustomOpLibrary("libs");
    Impl impl = createModel(options());
    ASSERT_TRUE(privateOf(impl).customOpFlow());
    // The count of 2 includes the empty record, which shows that the list was not filtered before
    // the run path refused it.
    EXPECT_EQ(whatOf<OstrelRTException>([&] {
                  impl->runTensors({tensorArg(in.data(), 0, "fp32", {1, 4, 4, 4})},
                                   {tensorArg(out.data(), 0, "fp32", {1, 4, 4, 4})}, weights);
              }),
              "src/runner/run_with_ops.cpp:1673: Received 2 weights, expected 0");
}

}  // namespace

namespace {

// A value of another type than an option needs names the key and the type, in the
// std::bad_any_cast the reader raises; from a runner's reading it arrives wrapped in the
// creation failure.
TEST_F(PartitionRunners, AnOptionOfTheWrongTypeNamesItsKeyAndType) {
    writeModel({copyPartition(1, "bf16", "fp32")});
    // std::any matches exact types: 500 is stored as int and not unsigned int, and "low mem" as a
    // character pointer and not std::string. Both are refused although a plain conversion exists.
    const struct {
        const char* key;
        std::any value;
        std::string message;
        bool readByRunner;
    } cases[] = {
        {"config_json", 5, "option \"config_json\" must hold a value of type std::string", false},
        {"no_failsafe", 1, "option \"no_failsafe\" must hold a value of type bool", false},
        {"num_of_keltort_threads", std::string("2"), "option \"num_of_keltort_threads\" must hold a value of type int",
         true},
        {"perf_mem_trade_off", "low mem", "option \"perf_mem_trade_off\" must hold a value of type std::string", true},
        {"latency", 500, "option \"latency\" must hold a value of type unsigned int", true},
        {"bfloat16_conversion_mode", 0, "option \"bfloat16_conversion_mode\" must hold a value of type std::string",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Options o = options();
        o.optionMap[c.key] = c.value;
        // Options read by the runner fail inside its creation and arrive wrapped; the others are
        // read outside it and keep their std::bad_any_cast.
        if (c.readByRunner) {
            const std::string text = whatOf<OstrelRTException>([&] { createModel(o); });
            EXPECT_EQ(text,
                      located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: " + c.message);
        } else {
            EXPECT_EQ(whatOf<std::bad_any_cast>([&] { createModel(o); }), c.message);
        }
    }
}

}  // namespace

namespace {

// What a host meets for an environment variable that is not a number (docs/environment.md).
TEST_F(PartitionRunners, AnEnvironmentVariableThatIsNoNumberReachesTheHostAsDocumented) {
    writeModel({copyPartition(1, "int8", "int8")});
    const struct {
        const char* variable;
        // The two kinds need different proof: a failure at creation must mention it in its text,
        // and one at the run must not.
        bool atCreation;      // else at the first run
        std::string message;  // the end of what()
    } cases[] = {
        {"VEXA_ELF_FLOW", true, located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: stoi"},
        {"QEMU_TEST", true,
         located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: invalid stoi argument"},
        {"ENABLE_ML_DEBUG", false, ": Subgraph " + dir_.dir().string() + " execution failed: invalid stoi argument"},
    };
    std::vector<int8_t> in = bytesFrom(kElements, 0), out(kElements);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ASSERT_EQ(::setenv(c.variable, "abc", 1), 0);
        // Creation and run sit in one lambda, so a failure at either point is caught the same way.
        // The variable is unset right after it, before an assertion can leave the test and pass
        // the bad value on to later ones.
        const std::string text = whatOf<OstrelRTException>([&] {
            Impl impl = createModel(options());
            impl->runTensors({tensorArg(in.data(), 0, "int8", {1, 4, 4, 4})},
                             {tensorArg(out.data(), 0, "int8", {1, 4, 4, 4})}, {});
        });
        ::unsetenv(c.variable);
        EXPECT_EQ(text.rfind("src/", 0), 0u) << text;
        // A shorter text would make the subtraction below wrap round and substr throw.
        ASSERT_GE(text.size(), c.message.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message);
        // Only a run reads ENABLE_ML_DEBUG: the instance is made.
        EXPECT_EQ(c.atCreation, text.find("creation") != std::string::npos);
    }
}

}  // namespace

namespace {

// Malformed metadata of a partition reaches the host as OstrelRTException (its readers raise
// std::runtime_error, which the runner's creation wraps), as client.h says.
TEST_F(PartitionRunners, MalformedPartitionMetadataIsAnOstrelRTException) {
    const struct {
        const char* what;
        // Takes a valid partition and breaks one thing in it before it is written, so the failure
        // can come only from that change.
        std::function<void(PartitionSpec&)> spoil;
        std::string message;  // the end of what()
    } cases[] = {
        {"a descriptor without hw_dtype", [](PartitionSpec& s) { s.hsi["inputs"][0].erase("hw_dtype"); },
         "ERROR during OstrelHWRunner creation: Invalid runtime json"},
        {"external_buffer_id.json that is no JSON",
         [](PartitionSpec& s) {
             // The generated external buffers are dropped first, so that the broken text is the
             // only content given for that file.
             s.externalBuffers.reset();
             s.files["external_buffer_id.json"] = "{";
         },
         "ERROR during OstrelHWRunner creation: Error reading external_buffer_id.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartitionSpec spec = copyPartition(1, "bf16", "fp32");
        c.spoil(spec);
        writeModel({spec});
        const std::string text = whatOf<OstrelRTException>([&] { createModel(options()); });
        // Only the beginning is compared: location, wrapper and message. Whatever detail follows
        // is left open.
        EXPECT_EQ(text.rfind(located("partition_runners.cpp", 1337) + c.message, 0), 0u) << text;
    }
}

}  // namespace
