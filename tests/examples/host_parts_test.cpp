// The example host's own parts: what it reads from a model directory, and its latency figures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "latency.h"
#include "model_metadata.h"

namespace ostrel_host {
namespace {

using ostrel_test::TempDir;

const std::string kTensor = R"({"name": "t", "cpu_dtype": "fp32", "cpu_shape": [1, 2, 3]})";

std::string hsi(const std::string& inputs, const std::string& outputs) {
    return R"({"inputs": [)" + inputs + R"(], "outputs": [)" + outputs + "]}";
}

TEST(RunModelMetadata, EachFlowReadsItsOwnFiles) {
    {
        SCOPED_TRACE("partition-info: partition 0's tensors, the last partition's outputs for the model library");
        TempDir dir;
        dir.write("partition-info.json", R"({"modelname": "m", "num_qxe_partitions": 2})");
        dir.write("libostrel_usermodel.dll", "");
        dir.write("0/ostrelrt-hsi.json", hsi(kTensor + "," + kTensor, kTensor));
        dir.write("1/ostrelrt-hsi.json", hsi(kTensor, R"({"name": "last", "cpu_dtype": "int8", "cpu_shape": [4]})"));
        const ModelMetadata model = readModelMetadata(dir.path().string());
        EXPECT_EQ(model.flow, ModelFlow::PartitionInfo);
        EXPECT_EQ(model.modelName, "m");
        EXPECT_EQ(model.partitions, 2u);
        EXPECT_TRUE(model.hasModelLibrary);
        ASSERT_EQ(model.inputs.size(), 2u);
        EXPECT_EQ(model.inputs[1].shape, (std::vector<uint64_t>{1, 2, 3}));
        ASSERT_EQ(model.modelOutputs.size(), 1u);
        EXPECT_EQ(model.modelOutputs[0].name, "last");
        EXPECT_EQ(model.modelOutputs[0].dtype, "int8");
    }
    {
        SCOPED_TRACE("zcompiler: the model library is not bound");
        TempDir dir;
        dir.write("partition-info.json", R"({"modelname": "m", "num_qxe_partitions": 1, "compiler": "zcompiler"})");
        dir.write("libostrel_usermodel.dll", "");
        dir.write("0/ostrelrt-hsi.json", hsi(kTensor, kTensor));
        EXPECT_FALSE(readModelMetadata(dir.path().string()).hasModelLibrary);
    }
    {
        SCOPED_TRACE("custom graph: custom_graph_metadata.json wins over everything else");
        TempDir dir;
        dir.write("custom_graph_metadata.json", hsi(kTensor, kTensor + "," + kTensor));
        dir.write("0/custom_op_metadata.json", "{}");
        dir.write("partition-info.json", "not read");
        const ModelMetadata model = readModelMetadata(dir.path().string());
        EXPECT_EQ(model.flow, ModelFlow::CustomGraph);
        EXPECT_FALSE(model.hasModelLibrary);
        EXPECT_EQ(model.outputs.size(), 2u);
    }
    {
        SCOPED_TRACE("custom operator: 0/ostrelrt-hsi.json");
        TempDir dir;
        dir.write("0/custom_op_metadata.json", "{}");
        dir.write("0/ostrelrt-hsi.json", hsi(kTensor, kTensor));
        const ModelMetadata model = readModelMetadata(dir.path().string());
        EXPECT_EQ(model.flow, ModelFlow::CustomOperator);
        EXPECT_EQ(model.inputs.size(), 1u);
    }
}

TEST(RunModelMetadata, UnusableMetadataSaysWhere) {
    const struct {
        std::string inputs;
        std::string message;  // after the metadata path
    } cases[] = {
        {R"({"name": "t", "cpu_shape": [1]})", R"(: "inputs"[0] has no "cpu_dtype" string)"},
        {R"({"name": "t", "cpu_dtype": "fp16", "cpu_shape": [1]})",
         R"(: "inputs"[0] has the unknown "cpu_dtype" fp16)"},
        {R"({"name": "t", "cpu_dtype": "int8"})", R"(: "inputs"[0] has no "cpu_shape" of rank 1 or more)"},
        {R"({"name": "t", "cpu_dtype": "int8", "cpu_shape": []})",
         R"(: "inputs"[0] has no "cpu_shape" of rank 1 or more)"},
        {R"({"name": "t", "cpu_dtype": "int8", "cpu_shape": [-1]})",
         R"(: "inputs"[0] has a "cpu_shape" entry that is no count)"},
        {R"(7)", R"(: "inputs"[0] is not a tensor descriptor)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        TempDir dir;
        dir.write("0/custom_op_metadata.json", "{}");
        const std::string path = dir.write("0/ostrelrt-hsi.json", hsi(c.inputs, kTensor)).string();
        try {
            readModelMetadata(dir.path().string());
            ADD_FAILURE() << "accepted";
        } catch (const MetadataError& e) {
            EXPECT_EQ(std::string(e.what()), path + c.message);
        }
    }
    TempDir empty;
    EXPECT_THROW(readModelMetadata(empty.path().string()), MetadataError);  // no partition-info.json
    EXPECT_THROW(readModelMetadata((empty.path() / "missing").string()), MetadataError);
}

TEST(RunModelLatency, NearestRankPercentilesAndRate) {
    std::vector<double> hundred;
    for (int v = 100; v >= 1; --v) hundred.push_back(v);  // unsorted on purpose
    const struct {
        std::vector<double> values;
        double wall;
        LatencySummary expected;
    } cases[] = {
        {hundred, 0.5, {100, 50, 90, 99, 100, 50.5, 200}},
        {{7}, 0.001, {1, 7, 7, 7, 7, 7, 1000}},
        {{1, 2, 3, 4, 1000}, 1, {5, 3, 1000, 1000, 1000, 202, 5}},
        {{}, 1, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.size());
        const LatencySummary s = summariseLatency(c.values, c.wall);
        EXPECT_EQ(s.calls, c.expected.calls);
        EXPECT_DOUBLE_EQ(s.p50, c.expected.p50);
        EXPECT_DOUBLE_EQ(s.p90, c.expected.p90);
        EXPECT_DOUBLE_EQ(s.p99, c.expected.p99);
        EXPECT_DOUBLE_EQ(s.max, c.expected.max);
        EXPECT_DOUBLE_EQ(s.mean, c.expected.mean);
        EXPECT_DOUBLE_EQ(s.callsPerSecond, c.expected.callsPerSecond);
    }
}

}  // namespace
}  // namespace ostrel_host
