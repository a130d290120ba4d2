// The CPU model path, host profiling timers, layer-profiling switches and parameter loader of a
// model instance, end to end against the fixture model library.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/thread_timers.h"
#include "client_test_util.h"
#include "common/current_directory.h"
#include "common/temp_dir.h"
#include "fixtures/hdf5_writer.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;
using ostrelrt::client::currentThreadId;
using ostrelrt::client::summaryFileName;

// A file that cannot be opened yields an empty string and no exception, so a missing summary shows
// up as a failed text comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Times differ from run to run, so each quoted whole number followed by ns is replaced: "1234 ns"
// and "-5 ns" both become "<t> ns".
std::string masked(const std::string& text) {
    static const std::regex time("\"-?[0-9]+ ns\"");
    return std::regex_replace(text, time, "\"<t> ns\"");
}

// The summary file text of labels each with `count` records, times masked.
std::string summary(const std::vector<std::pair<std::string, int>>& labels) {
    const std::string rec =
        "            {\n                \"start\": \"<t> ns\",\n                \"end\": \"<t> ns\",\n"
        "                \"duration\": \"<t> ns\"\n            }";
    std::string text = "[\n    {\n";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        text += "        \"" + labels[i].first + "\": [\n";
        // JSON allows no comma after the last element: with a count of 3, records 0 and 1 end in a
        // comma and record 2 does not. The labels follow the same rule.
        for (int k = 0; k < labels[i].second; ++k) text += rec + (k + 1 < labels[i].second ? ",\n" : "\n");
        text += i + 1 < labels.size() ? "        ],\n" : "        ]\n";
    }
    return text + "    }\n]\n";
}

class InstanceCpuPath : public ::testing::Test {
protected:
    InstanceCpuPath() : dir_(temp_.path()), cwd_(temp_.path()) {}

    // A partition-info model without runners, bound to the fixture model library. A loaded
    // library must not be overwritten: one model directory per instance.
    Impl create(PartitionInfoSpec spec = {}, Options options = Options(), const ModelDirBuilder* dir = nullptr) {
        if (!dir) dir = &dir_;
        dir->writePartitionInfo(spec);
        copy_ = dir->copyModelLibrary();
        // The directory is always replaced, so a caller's options matter only for their other
        // fields. Partition info and library are already in place, as createModel needs both.
        options.modelDir = dir->options().modelDir;
        return createModel(options);
    }
    // Looks up the library copied last, so it is meaningful only after create, and a second create
    // moves it to the new copy.
    ostrel_fixture::ModelLibraryRecord& record() { return modelLibraryRecord(copy_); }
    std::string summaryOf(uint32_t thread) const { return masked(readFile(temp_.path() / summaryFileName(thread))); }
    bool hasSummary(uint32_t thread) const { return std::filesystem::exists(temp_.path() / summaryFileName(thread)); }

    // Declared before dir_ and cwd_ because both are built from its path; destruction runs the
    // other way round, so they end before the directory does.
    TempDir temp_;
    ModelDirBuilder dir_;
    CurrentDirectory cwd_;  // summary files land beside the model directory
    std::filesystem::path copy_;
};

TEST_F(InstanceCpuPath, ForwardsReachTheModelEntryWithTheirArguments) {
    Impl impl = create();
    int p = 0, q = 0;
    EXPECT_EQ(impl->callModel(&p), &p);
    EXPECT_EQ(impl->callModelSwapped(&p, &q), &q);
    using Call = std::pair<void*, void*>;
    // callModel hands its one pointer over twice, while callModelSwapped(&p, &q) arrives as (&q,
    // &p). The entry returns its first argument, hence &q above.
    EXPECT_EQ(record().modelCallArgs, (std::vector<Call>{{&p, &p}, {&q, &p}}));
    // Forwards are not timed.
    EXPECT_EQ(privateOf(impl).timers().find(currentThreadId()), nullptr);
}

TEST_F(InstanceCpuPath, RunBatchedRunsItemByItemAndRecordsEachPhase) {
    Impl impl = create();
    // The fixture entry answers with its input, so output item b is the 10 floats from input
    // item b on: items are 8 floats apart in and 10 apart out.
    std::vector<float> in(32);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i);
    // One float more than the 3 * 10 of the output shape; index 30 keeps -1 unless the copy runs
    // past the end.
    std::vector<float> out(31, -1.0f);
    impl->runBatched(in.data(), {3, 2, 4}, out.data(), {3, 10});

    using Call = std::pair<void*, void*>;
    EXPECT_EQ(record().modelCallArgs, (std::vector<Call>{{&in[0], &in[0]}, {&in[8], &in[8]}, {&in[16], &in[16]}}));
    for (int b = 0; b < 3; ++b)
        for (int j = 0; j < 10; ++j) EXPECT_EQ(out[10 * b + j], in[8 * b + j]) << b << " " << j;
    EXPECT_EQ(out[30], -1.0f);

    const uint32_t self = currentThreadId();
    impl.reset();
    EXPECT_EQ(summaryOf(self), summary({{"CPU Preprocessing", 1}, {"CPU Inference", 3}, {"CPU Postprocessing", 3}}));
}

TEST_F(InstanceCpuPath, AHostIntervalAbsorbsThePreprocessingPhase) {
    Impl impl = create();
    float in[2] = {1, 2}, out[2] = {};
    impl->startTimer("X");
    // An interval is already open, so the start of CPU Preprocessing is ignored and the stop that
    // would have ended it closes X instead. Its label therefore never reaches the summary.
    impl->runBatched(in, {2}, out, {2});
    EXPECT_EQ(out[1], 2.0f);
    const uint32_t self = currentThreadId();
    impl.reset();
    EXPECT_EQ(summaryOf(self), summary({{"X", 1}, {"CPU Inference", 2}, {"CPU Postprocessing", 2}}));
}

TEST_F(InstanceCpuPath, ABatchMismatchCallsNothingAndLeavesPreprocessingRunning) {
    Impl impl = create();
    std::vector<float> in(10), out(15);
    const std::string text = whatOf<ostrelrt::OstrelRTException>([&] {
        // Batch 2 against batch 3: the check comes after the preprocessing interval has been
        // started and before the first model call.
        impl->runBatched(in.data(), {2, 5}, out.data(), {3, 5});
    });
    EXPECT_EQ(text, located("cpu_model_path.cpp", 89) + "Batch size of input and output must match!");
    EXPECT_EQ(record().modelCalls, 0);
    // The interval left open by the exception swallows this start, and the stop below closes it as
    // CPU Preprocessing.
    impl->startTimer("ignored while running");
    impl->stopTimer();
    const uint32_t self = currentThreadId();
    impl.reset();
    EXPECT_EQ(summaryOf(self), summary({{"CPU Preprocessing", 1}}));
}

TEST_F(InstanceCpuPath, EachThreadGetsItsOwnTimerAndFile) {
    Impl impl = create();
    uint32_t worker = 0, starter = 0, stopper = 0;
    std::thread([&] {
        worker = currentThreadId();
        impl->startTimer("QXE Inference");
        impl->stopTimer();
    }).join();
    std::thread([&] {
        starter = currentThreadId();
        // An interval that is never closed gives no record, and a thread without records gets no
        // file.
        impl->startTimer("never stopped");
    }).join();
    std::thread([&] {
        stopper = currentThreadId();
        impl->stopTimer();
    }).join();
    impl->startTimer("main");
    impl->stopTimer();
    EXPECT_EQ(privateOf(impl).timers().find(stopper), nullptr);
    const uint32_t self = currentThreadId();
    impl.reset();
    EXPECT_EQ(summaryOf(worker), summary({{"QXE Inference", 1}}));
    EXPECT_EQ(summaryOf(self), summary({{"main", 1}}));
    EXPECT_FALSE(hasSummary(starter));
    EXPECT_FALSE(hasSummary(stopper));
}

// Named for the ThreadSanitizer run of the concurrency suites.
class InstanceCpuPathConcurrency : public InstanceCpuPath {};

TEST_F(InstanceCpuPathConcurrency, FirstTimedCallsOfSeveralThreadsOverlap) {
    Impl impl = create();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<uint32_t> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = currentThreadId();
            // Holds every thread until all 8 have arrived, so that their first startTimer calls
            // fall as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            impl->startTimer("T");
            impl->stopTimer();
        });
    }
    for (std::thread& t : threads) t.join();
    impl.reset();
    for (uint32_t id : ids) EXPECT_EQ(summaryOf(id), summary({{"T", 1}}));
}

TEST_F(InstanceCpuPath, WithoutABoundModelEntryTheCpuPathThrows) {
    Options options;
    options.optionMap["no_failsafe"] = true;
    Impl impl = create({}, options);
    ASSERT_EQ(privateOf(impl).modelFn(), nullptr);
    const std::string expected =
        located("cpu_model_path.cpp", 60) + "ERROR: the model library's model entry is not bound, cannot continue!";
    float data[4] = {};
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { impl->callModel(data); }), expected);
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { impl->callModelSwapped(data, data); }), expected);
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { impl->runBatched(data, {2, 2}, data, {2, 2}); }), expected);
    // The entry is checked before the preprocessing interval opens, unlike the batch sizes, which
    // are checked after it.
    EXPECT_EQ(privateOf(impl).timers().find(currentThreadId()), nullptr);  // nothing was timed
}

TEST_F(InstanceCpuPath, LayerProfilingNeedsAModelCompiledWithProfiling) {
    {
        Impl plain = create();
        testing::internal::CaptureStdout();
        plain->enableLayerProfiling();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "WARNING: Model is not compiled with Tesvik Profiling enabled. Layer by layer profiling cannot be "
                  "generated\n");
        EXPECT_FALSE(privateOf(plain).layerProfiling());
    }
    PartitionInfoSpec spec;
    spec.tesvikProfilingEnabled = true;
    const ModelDirBuilder other(temp_.path(), "profiled");
    Impl profiled = create(spec, Options(), &other);
    // The capture spans both calls, so the empty text shows that neither switching on nor off
    // prints anything for a profiled model.
    testing::internal::CaptureStdout();
    profiled->enableLayerProfiling();
    EXPECT_TRUE(privateOf(profiled).layerProfiling());
    profiled->disableLayerProfiling();
    EXPECT_FALSE(privateOf(profiled).layerProfiling());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(InstanceCpuPath, ParamLoaderReadsFromTheModelDirectory) {
    Impl impl = create();
    // Two whole bf16 values and a lone fifth byte, which shows what the conversion does with an
    // incomplete value.
    const uint8_t weights[5] = {0x80, 0x3F, 0x00, 0x40, 0x77};
    {
        // The inner scope ends the writer before the loader opens the file.
        Hdf5Writer w((dir_.dir() / "params.h5").string());
        w.dataset("layer1/conv/weights", H5T_NATIVE_UINT8, {5}, weights);
    }
    const uint64_t id = privateOf(impl).modelId();
    struct Freed {
        // The loader's buffer is released with std::free; the default deleter of unique_ptr would
        // not match it.
        void operator()(void* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t, Freed>;

    Buffer plain(static_cast<uint8_t*>(ostrel_rt_paramLoader(id, "params.h5", "layer1/conv/weights", nullptr)));
    EXPECT_EQ(std::vector<uint8_t>(plain.get(), plain.get() + 5), std::vector<uint8_t>(weights, weights + 5));
    Buffer wide(static_cast<uint8_t*>(ostrel_rt_paramLoader(id, "params.h5", "layer1/conv/weights", "bf16tof32")));
    // Each value gains two zero bytes in front: 80 3F becomes 00 00 80 3F, which is 1.0f in
    // little-endian order, and 00 40 becomes 2.0f. The lone 77 is dropped and leaves two zero
    // bytes, giving 2 * 5 = 10 bytes.
    EXPECT_EQ(std::vector<uint8_t>(wide.get(), wide.get() + 10),
              (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}));

    const std::string path = dir_.dir().string() + "/params.h5";
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>(
                  [&] { ostrel_rt_paramLoader(id, "params.h5", "layer1/dense/weights", ""); }),
              located("param_loader.cpp", 33) + "could not find key 'layer1/dense/weights' in '" + path + "'\n");
}

}  // namespace
