// The subgraph timer as runners use it: executions are recorded only while a runner with host
// profiling lives, so a process of runners without profiling keeps no record per call.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/current_directory.h"
#include "common/temp_dir.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

namespace fs = std::filesystem;

// Every test works in a scratch working directory of its own, where the record file goes, and
// leaves it when it ends; the directory goes with the fixture.
class SubgraphTimerRunners : public HwRunnerTest {
protected:
    // A runner of the partition directory, with host profiling as given.
    std::unique_ptr<ImplProbe> runner(const std::string& label, bool hostProfiling) {
        params_.push_back(
            std::make_unique<ostrelrt::HWClusterParams>((partitionDir() / "ostrelrt-hsi.json").string(), 0));
        const int index = 0;
        return std::make_unique<ImplProbe>(params_.back().get(), partitionDir().string(), label, &index, "", "mrl",
                                           hostProfiling, &options_, &initialisers_);
    }

    // The records under `key` of the file, counted by label.
    static std::map<std::string, std::size_t> recordsOf(const fs::path& file, const char* key) {
        std::map<std::string, std::size_t> counts;
        const Json records = Json::parse(std::ifstream(file));
        if (records.contains(key))
            for (const Json& r : records[key]) ++counts[r["subgraph_name"].get<std::string>()];
        return counts;
    }

    const OptionMap options_;
    const Initialisers initialisers_;
    TempDir work_;
    CurrentDirectory cwd_{work_.path()};
};

TEST_F(SubgraphTimerRunners, ExecutionsBeforeAProfilingRunnerExistsAreNotInItsFile) {
    writePartitionDir(partitionDir(), copyPartition());
    const fs::path file = work_.path() / ostrelrt::subgraphTimerFileName;
    ASSERT_FALSE(fs::exists(file));

    auto a = runner("runner-A", false);
    for (int call = 0; call < 3; ++call) EXPECT_EQ(runBf16(*a, bf16Ramp(kElements)), bf16Ramp(kElements));
    auto b = runner("runner-B", true);
    for (int call = 0; call < 2; ++call) EXPECT_EQ(runBf16(*b, bf16Ramp(kElements)), bf16Ramp(kElements));
    b.reset();  // B's teardown writes the file

    ASSERT_TRUE(fs::exists(file));
    const std::map<std::string, std::size_t> executions = recordsOf(file, "execution");
    EXPECT_EQ(executions.count("runner-A"), 0u) << "A executed before any runner would write its records";
    EXPECT_EQ(executions.count("runner-B") ? executions.at("runner-B") : 0u, 2u);
    // Constructions are recorded whatever the profiling: one per runner.
    const std::map<std::string, std::size_t> constructions = recordsOf(file, "context_init");
    EXPECT_EQ(constructions.at("runner-A"), 1u);
    EXPECT_EQ(constructions.at("runner-B"), 1u);
    a.reset();

    // The working directory holds the record file and nothing else.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{ostrelrt::subgraphTimerFileName});
}

}  // namespace
}  // namespace ostrel_test
