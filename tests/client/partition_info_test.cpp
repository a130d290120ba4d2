/*
 * Creates models from partition-info.json files that are absent, malformed, mistyped or valid, and
 * checks the error text or the stored settings. The fixture puts the model library in a temporary
 * directory first, so the info file is what decides the outcome of the error tests. State is read
 * through privateOf once creation has succeeded; failures are caught by whatOf, which names the
 * expected exception type.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client_test_util.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;

class PartitionInfoFile : public ::testing::Test {
protected:
    // temp_ has to stay declared before dir_: members are initialised in declaration order, and
    // dir_ is built from the path of temp_.
    PartitionInfoFile() : dir_(temp_.path()) { dir_.copyModelLibrary(); }
    std::string infoPath() const { return (dir_.dir() / "partition-info.json").string(); }

    TempDir temp_;
    ModelDirBuilder dir_;
};

TEST_F(PartitionInfoFile, MissingFileIsInvalidArgument) {
    // A file that cannot be opened gives std::invalid_argument without a location prefix, unlike
    // the content errors in the table below.
    EXPECT_EQ(whatOf<std::invalid_argument>([&] { createModel(dir_.options()); }),
              "Partition Info JSON path " + infoPath() + " not valid!");
}

TEST_F(PartitionInfoFile, ValidationTable) {
    const std::string p = infoPath();
    const std::string name = "ERROR: Ostrel model partition info file " + p + "has no valid modelname string entry.\n";
    const std::string count =
        "ERROR: Ostrel model partition info file " + p + "has no valid num_qxe_partitions entry.\n";
    const std::string prof =
        "ERROR: Ostrel model partition info file " + p + "has no valid tesvik_profiling_enabled entry.\n";
    const std::string parse = "Error: failed to parse JSON file " + p + "\n";
    struct Row {
        const char* content;
        // Part of the expected location prefix for partition_info.cpp, so moving a throw in that
        // source means changing its rows here.
        int line;
        std::string message;
    };
    // The rows follow the order of the checks: parsing, modelname, num_qxe_partitions,
    // tesvik_profiling_enabled. An array parses, then fails on the first member. Types are strict:
    // 2.0 is not an integer, and 1 or "true" is not a boolean. 3000000000 is refused because it
    // exceeds the signed 32-bit maximum of 2147483647.
    const Row rows[] = {
        {"", 913, parse},
        {"{", 913, parse},
        {"{\"modelname\": \"tiny\",}", 913, parse},
        {"[]", 929, name},
        {R"({"num_qxe_partitions": 1, "tesvik_profiling_enabled": false})", 929, name},
        {R"({"modelname": 5, "num_qxe_partitions": 1, "tesvik_profiling_enabled": false})", 929, name},
        {R"({"modelname": "tiny", "tesvik_profiling_enabled": false})", 951, count},
        {R"({"modelname": "tiny", "num_qxe_partitions": 2.0, "tesvik_profiling_enabled": false})", 951, count},
        {R"({"modelname": "tiny", "num_qxe_partitions": "2", "tesvik_profiling_enabled": false})", 951, count},
        {R"({"modelname": "tiny", "num_qxe_partitions": 3000000000, "tesvik_profiling_enabled": false})", 951, count},
        {R"({"modelname": "tiny", "num_qxe_partitions": 1})", 964, prof},
        {R"({"modelname": "tiny", "num_qxe_partitions": 1, "tesvik_profiling_enabled": 1})", 964, prof},
        {R"({"modelname": "tiny", "num_qxe_partitions": 1, "tesvik_profiling_enabled": "true"})", 964, prof},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        // Replaces the content left by the previous row, so the rows do not depend on one another.
        dir_.write("partition-info.json", row.content);
        EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
                  located("partition_info.cpp", row.line) + row.message);
    }
}

TEST_F(PartitionInfoFile, MembersAreStored) {
    PartitionInfoSpec spec;
    spec.numQxePartitions = 2;
    spec.tesvikProfilingEnabled = true;
    spec.runnerType = std::string("zeb_mlir");
    // A member the reader has no use for must not make the file invalid.
    spec.extra = Json{{"other", {1, 2}}};
    dir_.writePartitionInfo(spec);
    Impl impl = createModel(dir_.options());
    const auto& p = privateOf(impl);
    EXPECT_EQ(p.runnerType(), "zeb_mlir");
    EXPECT_TRUE(p.modelProfilingEnabled());
    EXPECT_FALSE(p.customOpFlow());
    EXPECT_FALSE(p.customGraphFlow());
    EXPECT_FALSE(p.noFailsafe());
    // Follows numQxePartitions = 2.
    EXPECT_EQ(p.partGetArgsSizeFns().size(), 2u);
    // One entry per partition, without a runner for this runner type.
    ASSERT_EQ(p.runners().size(), 2u);
    EXPECT_EQ(p.runners().at(0), nullptr);
    EXPECT_EQ(p.runners().at(1), nullptr);
}

TEST_F(PartitionInfoFile, RunnerTypesWithoutRunnersConstructAndOthersBuildHardwareRunners) {
    for (const char* type : {"qxesim", "zeb_mlir", "zeb_be"}) {
        SCOPED_TRACE(type);
        PartitionInfoSpec spec;
        spec.runnerType = std::string(type);
        dir_.writePartitionInfo(spec);
        Impl impl = createModel(dir_.options());
        EXPECT_EQ(privateOf(impl).runnerType(), type);
    }
    // Absent, not a string, or any other text: the hardware runner.
    for (const Json& type : {Json(), Json(5), Json("hw"), Json("QXESIM")}) {
        SCOPED_TRACE(type.dump());
        PartitionInfoSpec spec;
        spec.runnerType.reset();
        // A null Json stands for an absent member here, so nothing is added. The other values go
        // in through extra because a number such as 5 does not fit the string field of the spec.
        if (!type.is_null()) spec.extra = Json{{"runner_type", type}};
        dir_.writePartitionInfo(spec);
        const std::string shown = type.is_string() ? type.get<std::string>() : "hw";
        // The options name no device generation, which the hardware runner refuses.
        const std::string text = whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); });
        // rfind with position 0 tests for a prefix; what follows it is the runner's own message
        // and is left open. "QXESIM" ending up here shows that runner types are matched
        // case-sensitively.
        EXPECT_EQ(text.rfind(located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: ", 0), 0u)
            << text;
    }
}

TEST(PartitionInfoAnnouncement, QuotesThePathWithItsEscapes) {
    TempDir temp;
    // The directory name is m\x"y. In the announcement the backslash is doubled and the quote gets
    // a backslash in front, giving m\\x\"y.
    ModelDirBuilder dir(temp.path(), "m\\x\"y");
    dir.writePartitionInfo();
    dir.copyModelLibrary();
    // Starts after the files are written, so the captured text is what createModel prints. The
    // comparison is exact: any further output during creation fails the test.
    testing::internal::CaptureStdout();
    Impl impl = createModel(dir.options());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "INFO: Reading partitionInfoPath: \"" + temp.path().string() + "/m\\\\x\\\"y/partition-info.json\"\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
