/*
 * Pins where each model flow looks for its files, which flow wins when both custom flags are set,
 * and how the device batch size is read from the metadata. The path tests compare strings for a
 * model directory "m" and need no files; the batch size tests write small JSON files to a
 * temporary directory.
 */
#include "client/partition_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "client_test_util.h"
#include "common/temp_dir.h"

namespace {

using namespace ostrel_test;
using ostrelrt::client::ModelFlow;
using ostrelrt::client::modelFlow;
using ostrelrt::client::partitionPaths;
using ostrelrt::client::readDeviceBatchSize;

TEST(PartitionPaths, PerFlow) {
    struct Case {
        ModelFlow flow;
        int partition;
        const char *directory, *weights, *instructionStream, *metadata;
    };
    // A custom graph keeps its metadata at the model root but still takes weights and instruction
    // stream from subdirectory 0. Only the PartitionInfo flow uses ucode.bin.
    const Case cases[] = {
        {ModelFlow::PartitionInfo, 3, "m/3", "m/3/wts32.bin", "m/3/ucode.bin", "m/3/ostrelrt-hsi.json"},
        {ModelFlow::CustomOperator, 0, "m/0", "m/0/wts32.bin", "m/0/ml_txn.bin", "m/0/ostrelrt-hsi.json"},
        {ModelFlow::CustomGraph, 0, "m", "m/0/wts32.bin", "m/0/ml_txn.bin", "m/custom_graph_metadata.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const auto p = partitionPaths("m", c.partition, c.flow);
        EXPECT_EQ(p.directory.string(), c.directory);
        EXPECT_EQ(p.weights.string(), c.weights);
        EXPECT_EQ(p.instructionStream.string(), c.instructionStream);
        EXPECT_EQ(p.metadata.string(), c.metadata);
    }
}

TEST(PartitionPaths, CustomGraphWinsOverCustomOperator) {
    EXPECT_EQ(modelFlow(false, false), ModelFlow::PartitionInfo);
    EXPECT_EQ(modelFlow(true, false), ModelFlow::CustomOperator);
    EXPECT_EQ(modelFlow(false, true), ModelFlow::CustomGraph);
    EXPECT_EQ(modelFlow(true, true), ModelFlow::CustomGraph);
}

TEST(DeviceBatchSize, OnlyA32BitSignedIntegerCounts) {
    TempDir temp;
    struct Case {
        const char* json;
        std::optional<int32_t> size;
    };
    // The type decides, not the value: 4.0 is a floating-point number and is ignored, while -3 is
    // passed on as it stands. 2147483648 is one above the 32-bit maximum. A document that is not
    // an object yields no size instead of an exception.
    const Case cases[] = {
        {R"({"device_batch_size": 4})", 4},
        {R"({"device_batch_size": -3})", -3},
        {R"({})", std::nullopt},
        {R"({"device_batch_size": 2.5})", std::nullopt},
        {R"({"device_batch_size": 4.0})", std::nullopt},
        {R"({"device_batch_size": "4"})", std::nullopt},
        {R"({"device_batch_size": 2147483648})", std::nullopt},
        {R"([4])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readDeviceBatchSize(temp.write("hsi.json", c.json)), c.size);
    }
}

TEST(DeviceBatchSize, FileThatDoesNotOpenOrParse) {
    TempDir temp;
    // Has to be tried before the write below, which creates a file under the same relative path.
    // The two failures differ in type: invalid_argument for a file that does not open,
    // OstrelRTException for one that does not parse.
    const auto missing = temp.path() / "0" / "ostrelrt-hsi.json";
    EXPECT_EQ(whatOf<std::invalid_argument>([&] { readDeviceBatchSize(missing); }),
              "ostrelrt-hsi JSON path " + missing.string() + " not valid!");
    const auto broken = temp.write("0/ostrelrt-hsi.json", "{");
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { readDeviceBatchSize(broken); }),
              located("partition_paths.cpp", 1237) + "Error: failed to parse JSON file " + broken.string() + "\n");
}

}  // namespace
