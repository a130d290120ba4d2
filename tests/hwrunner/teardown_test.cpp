// Runner teardown: DUMP_L3_BUFFERS dumps of spill, input, weight and output buffers, and the
// subgraph timer file of runners with host profiling.

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "common/current_directory.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class TeardownTest : public HwRunnerTest {
protected:
    void SetUp() override {
        HwRunnerTest::SetUp();
        fs::create_directories(work());
        cwd_ = std::make_unique<CurrentDirectory>(work());
    }
    void TearDown() override {
        ::unsetenv("DUMP_L3_BUFFERS");
        cwd_.reset();
    }
    fs::path work() const { return dir_.path() / "work"; }

    // The files of the working directory, by name.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The dump id in a file name "<kind><label>_id_<id>_...".
    static int idOf(const std::string& name) {
        std::smatch m;
        return std::regex_search(name, m, std::regex("_id_([0-9]+)_")) ? std::stoi(m[1]) : -1;
    }

    // A runner with two spill layers of their own (1024 and 512 bytes), two buffer sets and the
    // copy program; torn down when the returned pointer goes.
    std::unique_ptr<ImplProbe> spilling(const std::string& label, const OptionMap& extra = {}) {
        PartitionSpec spec = copyPartition();
        spec.hsi["spills"] = {
            {"layers",
             {{{"name", "S0"}, {"offset", 0}, {"size", 1024}}, {{"name", "S1"}, {"offset", 0}, {"size", 512}}}}};
        spec.hsi["weightsExtend"] = {hsiTensor("w0", {1, 1, 1, 4})};
        spec.weightsImage = weightsImage({0x0a, 0xdeadbeef, 3, 4});
        OptionMap options{{"num_of_keltort_threads", 2}};
        for (const auto& [k, v] : extra) options[k] = v;
        return make(spec, options, "mrl", label);
    }

    std::unique_ptr<CurrentDirectory> cwd_;
};

TEST_F(TeardownTest, NoDumpLevelWritesNothing) {
    for (const char* level : {(const char*)nullptr, "0", "-1", "abc", ""}) {
        SCOPED_TRACE(level ? level : "(unset)");
        if (level)
            ::setenv("DUMP_L3_BUFFERS", level, 1);
        else
            ::unsetenv("DUMP_L3_BUFFERS");
        auto impl = spilling("quiet");
        testing::internal::CaptureStdout();
        impl.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(TeardownTest, LevelOneDumpsTheSpillBuffersWhole) {
    ::setenv("DUMP_L3_BUFFERS", "1", 1);
    auto impl = spilling("m");
    testing::internal::CaptureStdout();
    impl.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Finished Execution and Dumping L3 Buffers...\n");
    const std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 2u);
    const int id = idOf(names[0]);
    ASSERT_GE(id, 0);
    const std::string prefix = "spillBO_m_id_" + std::to_string(id) + "_";
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "S0.txt", prefix + "S1.txt"}));
    EXPECT_EQ(lines(work() / names[0]), std::vector<std::string>(256, "00000000"));
    EXPECT_EQ(lines(work() / names[1]).size(), 128u);

    // The next teardown that dumps takes the next id.
    spilling("n").reset();
    EXPECT_TRUE(fs::exists(work() / ("spillBO_n_id_" + std::to_string(id + 1) + "_S0.txt")));
}

// A layer at a non-zero offset lies in the buffer before it, so buffers and layers fall out of
// step: each file names the layer that owns the buffer.
TEST_F(TeardownTest, SpillFilesAreNamedAfterTheLayerOwningTheBuffer) {
    ::setenv("DUMP_L3_BUFFERS", "1", 1);
    PartitionSpec spec = copyPartition();
    spec.hsi["spills"] = {{"layers",
                           {{{"name", "S0"}, {"offset", 0}, {"size", 1024}},
                            {{"name", "S1"}, {"offset", 512}, {"size", 256}},
                            {{"name", "S2"}, {"offset", 0}, {"size", 128}}}}};
    make(spec, {}, "mrl", "c").reset();
    const std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 2u);
    const std::string prefix = "spillBO_c_id_" + std::to_string(idOf(names[0])) + "_";
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "S0.txt", prefix + "S2.txt"}));
    EXPECT_EQ(lines(work() / names[0]).size(), 256u);
    EXPECT_EQ(lines(work() / names[1]).size(), 32u);
}

TEST_F(TeardownTest, LevelTwoDumpsEveryBufferSetsTensorsAndTheWeights) {
    for (const char* level : {"2", "3", "2x", " 2"}) {
        SCOPED_TRACE(level);
        for (const std::string& name : files()) fs::remove(work() / name);
        ::setenv("DUMP_L3_BUFFERS", level, 1);
        auto impl = spilling("m");
        std::vector<uint16_t> input(kElements, 0);
        input[0] = 0x000a;
        input[2] = 0xbeef;
        input[3] = 0x1234;
        runBf16(*impl, input);  // set 0
        impl.reset();
        const std::vector<std::string> names = files();
        ASSERT_EQ(names.size(), 2u + 2u + 1u + 2u);
        const std::string id = std::to_string(idOf(names[0]));
        const std::vector<std::string> expected{
            "inputSubBO_m_id_" + id + "_0_0.txt", "inputSubBO_m_id_" + id + "_1_0.txt",
            "outputBO_m_id_" + id + "_0_0.txt",   "outputBO_m_id_" + id + "_1_0.txt",
            "spillBO_m_id_" + id + "_S0.txt",     "spillBO_m_id_" + id + "_S1.txt",
            "weightsSubBO_m_id_" + id + "_0.txt"};
        EXPECT_EQ(names, expected);
        // 64 bf16 values, 128 bytes of a 256-byte sub-buffer: 32 words.
        const std::vector<std::string> in = lines(work() / expected[0]);
        ASSERT_EQ(in.size(), 32u);
        EXPECT_EQ(in[0], "0000000a");
        EXPECT_EQ(in[1], "1234beef");
        EXPECT_EQ(lines(work() / expected[2]), in);  // copied by the device
        EXPECT_EQ(lines(work() / expected[1]), std::vector<std::string>(32, "00000000"));
        // The weight constant is 8 bytes: its first half, one word.
        EXPECT_EQ(lines(work() / expected[6]), std::vector<std::string>{"0000000a"});
    }
}

TEST_F(TeardownTest, BuffersThatDoNotExistOrCannotBeWrittenAreSkipped) {
    ::setenv("DUMP_L3_BUFFERS", "2", 1);
    // Balanced: no construction-time activation or spill buffers, only the weights.
    spilling("b", {{"perf_mem_trade_off", std::string("balanced")}}).reset();
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::StartsWith("weightsSubBO_b_id_"));

    // A label naming a missing directory: every file of that runner is skipped (standard error
    // says so once).
    testing::internal::CaptureStdout();
    spilling("missing/dir").reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Finished Execution and Dumping L3 Buffers...\n");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(TeardownTest, AProfilingRunnerWritesTheTimerFileOnce) {
    const fs::path file = work() / "record_timer_subgraph_cpu_ts.json";
    // Runners without profiling write nothing.
    make(copyPartition(), {}, "mrl", "plain").reset();
    EXPECT_FALSE(fs::exists(file));

    const auto hsi = partitionDir() / "ostrelrt-hsi.json";
    const int index = 0;
    const OptionMap options;
    const Initialisers none;
    params_.push_back(std::make_unique<ostrelrt::HWClusterParams>(hsi.string(), 0));
    auto profiled = std::make_unique<ImplProbe>(params_.back().get(), partitionDir().string(), "profiled", &index, "",
                                                "mrl", true, &options, &none);
    runBf16(*profiled, bf16Ramp(kElements));
    runBf16(*profiled, bf16Ramp(kElements));
    profiled.reset();
    ASSERT_TRUE(fs::exists(file));
    const Json records = Json::parse(std::ifstream(file));
    std::size_t executions = 0;
    for (const Json& r : records["execution"]) executions += r["subgraph_name"] == "profiled";
    EXPECT_EQ(executions, 2u);

    // A later profiling runner finds the file and leaves it alone.
    std::ofstream(file) << "kept";
    params_.push_back(std::make_unique<ostrelrt::HWClusterParams>(hsi.string(), 0));
    std::make_unique<ImplProbe>(params_.back().get(), partitionDir().string(), "again", &index, "", "mrl", true,
                                &options, &none)
        .reset();
    EXPECT_EQ(lines(file), std::vector<std::string>{"kept"});
}

// Executions are kept only while a live runner with host profiling will write them: a process
// of runners without profiling keeps no record per call.
TEST_F(TeardownTest, ExecutionsAreRecordedOnlyWhileAProfilingRunnerLives) {
    const fs::path file = work() / "record_timer_subgraph_cpu_ts.json";
    // Records of this test's two labels, by label: the timer lives as long as the process, so
    // the labels are this test's alone.
    const auto recordsIn = [](const fs::path& path, const char* key) {
        std::map<std::string, std::size_t> counts;
        const Json records = Json::parse(std::ifstream(path));
        if (records.contains(key))
            for (const Json& r : records[key]) {
                const std::string label = r["subgraph_name"].get<std::string>();
                if (label == "quiet-runner" || label == "profiling-runner") ++counts[label];
            }
        return counts;
    };
    const auto executionsIn = [&](const fs::path& path) { return recordsIn(path, "execution"); };
    const auto snapshot = [&](const char* name) {
        const fs::path path = work() / name;
        ostrelrt::getSubgraphTimer()->writeJson(path.string());
        return executionsIn(path);
    };
    auto plain = make(copyPartition(), {}, "mrl", "quiet-runner");
    for (int i = 0; i < 3; ++i) runBf16(*plain, bf16Ramp(kElements));
    EXPECT_EQ(snapshot("before.json"), (std::map<std::string, std::size_t>{}));

    const auto hsi = partitionDir() / "ostrelrt-hsi.json";
    const int index = 0;
    const OptionMap options;
    const Initialisers none;
    params_.push_back(std::make_unique<ostrelrt::HWClusterParams>(hsi.string(), 0));
    auto profiled = std::make_unique<ImplProbe>(params_.back().get(), partitionDir().string(), "profiling-runner",
                                                &index, "", "mrl", true, &options, &none);
    runBf16(*plain, bf16Ramp(kElements));
    runBf16(*profiled, bf16Ramp(kElements));
    profiled.reset();
    const std::map<std::string, std::size_t> written{{"quiet-runner", 1}, {"profiling-runner", 1}};
    EXPECT_EQ(executionsIn(file), written);
    EXPECT_EQ(recordsIn(file, "context_init"),
              (std::map<std::string, std::size_t>{{"quiet-runner", 1}, {"profiling-runner", 1}}));

    // The file is written: nobody would write later executions.
    runBf16(*plain, bf16Ramp(kElements));
    EXPECT_EQ(snapshot("after.json"), written);
}

// The default label is the model directory's path: dump names that hold it name directories
// that do not exist, so the teardown says once, on standard error, that the label kept the
// dumps off. A label without a separator dumps, and says nothing.
TEST_F(TeardownTest, ALabelWithAPathSeparatorSaysItKeepsTheDumpsOff) {
    ::setenv("DUMP_L3_BUFFERS", "2", 1);
    const struct {
        std::string label;
        std::string err;
        std::size_t files;
    } cases[] = {
        {"/models/m",
         "WARNING: DUMP_L3_BUFFERS: no buffer of runner /models/m was dumped: the dump files' names "
         "hold its label, whose '/' names a directory that does not exist; give the model a label "
         "without '/' (Options::label)\n",
         0},
        {"m", "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<ImplProbe> runner = spilling(c.label);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        runner.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "Finished Execution and Dumping L3 Buffers...\n");
        EXPECT_EQ(files().size(), c.files);
        for (const std::string& name : files()) fs::remove(work() / name);
    }
}

}  // namespace
}  // namespace ostrel_test
