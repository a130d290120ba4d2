// ostrel_run_model on a model directory it has never seen, written by the test fixtures: a
// partition that copies each of two inputs to its output. The host learns the tensors from
// the metadata alone; what it writes back must be its inputs, byte for byte.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixtures/model_dir.h"
#include "fixtures/partition_dir.h"
#include "fixtures/qxe_program.h"
#include "model_dir_writer.h"
#include "sample_model_libraries.h"
#include "sample_models.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_test;

const std::vector<uint32_t> kShape{1, 4, 4, 4};
constexpr uint32_t kElements = 64;

struct HostRun {
    int status = -1;     // the exit status
    std::string output;  // standard output and standard error
};

// The host in its own process, in `dir` (the runtime writes its records into the working
// directory).
HostRun runHost(const fs::path& dir, const std::string& arguments) {
    const std::string command = "cd '" + dir.string() + "' && '" OSTREL_RUN_MODEL "' " + arguments + " 2>&1";
    HostRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One item of 64 values in the host type; floats that bf16 holds exactly.
std::string inputBytes(const std::string& hostType, int start) {
    std::vector<float> floats;
    std::string int8s;
    for (uint32_t k = 0; k < kElements; ++k) {
        floats.push_back(static_cast<float>(start + static_cast<int>(k % 97)) * 0.25f - 12.0f);
        int8s.push_back(static_cast<char>(start + static_cast<int>(k) * 3));
    }
    return hostType == "fp32" ? fp32Bytes(floats) : int8s;
}

bool processorRunsTheRuntime() { return __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16"); }

class FixtureModelHost : public ::testing::TestWithParam<const char*> {
protected:
    // An unseen model "copier": partition 0 copies input t to output t.
    fs::path writeCopyModel(const std::string& hostType) {
        const std::string hwType = hostType == "fp32" ? "bf16" : "int8";
        ModelDirBuilder dir(temp_.path(), "copier");
        PartitionInfoSpec info;
        info.runnerType = "hw";
        dir.writePartitionInfo(info);
        dir.copyModelLibrary();
        PartitionSpec spec;
        spec.hsi = hsiJson(
            {hsiTensor("image", kShape, hwType, hostType), hsiTensor("mask", kShape, hwType, hostType)},
            {hsiTensor("image_out", kShape, hwType, hostType), hsiTensor("mask_out", kShape, hwType, hostType)});
        spec.externalBuffers =
            externalBuffersJson({externalBuffer(1, "copier_ifm_ddr_0"), externalBuffer(2, "copier_ofm_ddr_0")});
        const uint32_t bytes = kElements * (hwType == "bf16" ? 2 : 1);
        QxeProgram program;
        for (uint32_t t = 0; t < 2; ++t) program.copy(4, 2 * bytes * t, 5, 2 * bytes * t, bytes);
        spec.transactions = {program.transactionBinary()};
        writePartitionDir(dir.dir() / "0", spec);
        return dir.dir();
    }

    TempDir temp_;
};

// Runs the model: the host is a process of its own, whose processor check no test can switch
// off (host_program_test.cpp runs the same roads in the test's process).
class RunModelOnAFixtureModel : public FixtureModelHost {
protected:
    void SetUp() override {
        if (!processorRunsTheRuntime())
            GTEST_SKIP() << "the runtime's runner refuses a processor without AVX-512 VL and BF16";
    }
};

// One file is one item: the batch of 2 takes it twice.
TEST_P(RunModelOnAFixtureModel, OutputFilesHoldWhatTheModelComputed) {
    const std::string hostType = GetParam();
    const fs::path model = writeCopyModel(hostType);
    const std::string image = inputBytes(hostType, 1), mask = inputBytes(hostType, 40);
    temp_.write("image.raw", image);
    temp_.write("mask.raw", mask);
    const HostRun run = runHost(temp_.path(), "'" + model.string() +
                                                  "' --call tensors --batch 2 --threads 2 --warmup 1 --runs 3"
                                                  " --input 0=image.raw --input 1=mask.raw"
                                                  " --output 0=image_out.raw --output 1=mask_out.raw");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readBytes(temp_.path() / "image_out.raw"), image + image);
    EXPECT_EQ(readBytes(temp_.path() / "mask_out.raw"), mask + mask);
    EXPECT_NE(run.output.find("input 1 mask[1,4,4,4] " + hostType + ", " + std::to_string(mask.size()) + " bytes"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("runTensors latency over 6 calls: p50 "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" calls/s"), std::string::npos) << run.output;
}

TEST_P(RunModelOnAFixtureModel, SeededInputsAndSummaries) {
    const std::string hostType = GetParam();
    const fs::path model = writeCopyModel(hostType);
    const HostRun run = runHost(temp_.path(), "'" + model.string() + "' --call tensors --seed 5");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string output : {"output 0 image_out[2,4,4,4] ", "output 1 mask_out[2,4,4,4] "})
        EXPECT_NE(run.output.find(output + hostType + ": checksum "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  min "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  mean "), std::string::npos) << run.output;
}

// Refused before any instance is made, so on every processor: the file is one item of input 1.
TEST_P(FixtureModelHost, AnInputFileOfTheWrongSizeIsRefused) {
    const std::string hostType = GetParam();
    const fs::path model = writeCopyModel(hostType);
    temp_.write("short.raw", "abc");
    const HostRun run = runHost(temp_.path(), "'" + model.string() + "' --call tensors --input 1=short.raw");
    EXPECT_EQ(run.status, 2) << run.output;
    const std::string takes = std::to_string(kElements * (hostType == "fp32" ? 4 : 1));
    EXPECT_EQ(run.output, "ostrel_run_model: --input 1: short.raw holds 3 bytes; input 1 mask[1,4,4,4] " + hostType +
                              " takes " + takes + "\n");
}

INSTANTIATE_TEST_SUITE_P(HostTypes, FixtureModelHost, ::testing::Values("fp32", "int8"));
INSTANTIATE_TEST_SUITE_P(HostTypes, RunModelOnAFixtureModel, ::testing::Values("fp32", "int8"));

// The default roads (runTensors with a batch of 2, runModelNew with 1) on a sample model, with
// an input file of the size the host prints for input 0.
TEST(RunModelOnASampleModel, DefaultRoadsTakeAnInputFileOfThePrintedSize) {
    if (!processorRunsTheRuntime())
        GTEST_SKIP() << "the runtime's runner refuses a processor without AVX-512 VL and BF16";
    TempDir temp;
    const ostrel_samples::SampleModel& sample = *ostrel_samples::findSampleModel("add");
    const fs::path model = temp.path() / "add";
    for (const auto& entry : kSampleModelLibraries)
        if (sample.name == entry.model) ostrel_samples::writeModelDirectory(sample, model, entry.library);
    std::vector<float> item(sample.elementCount());
    for (std::size_t k = 0; k < item.size(); ++k) item[k] = static_cast<float>(k % 13) - 6.0f;
    temp.write("in.raw", fp32Bytes(item));
    const HostRun run = runHost(temp.path(), "'" + model.string() + "' --input 0=in.raw");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(", " + std::to_string(item.size() * 4) + " bytes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("every call succeeded and every output matches the host reference"), std::string::npos)
        << run.output;
}

}  // namespace
