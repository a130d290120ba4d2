// The example host program's whole run on the sample models, in this process: the runtime is
// the one built into the suite, whose runners accept this processor (test_main.cpp), so every
// road runs here even where the program's own process stops with 77. What the program prints
// goes to two streams the tests read: reports, and errors.

#include "host_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "common/scratch_working_dir.h"
#include "host_tensors.h"
#include "model_dir_writer.h"
#include "processor_refusal.h"
#include "runner/cpu_features.h"
#include "runner/cpu_flag_guard.h"
#include "sample_model_libraries.h"
#include "sample_models.h"

namespace ostrel_host {
namespace {

namespace fs = std::filesystem;
using ostrel_samples::SampleModel;

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program runs in a scratch working directory: runBatched and --profile leave the
// runtime's timing records there, and the raw files of a test lie there too.
class HostProgram : public ::testing::Test {
protected:
    fs::path writeSample(const std::string& name) {
        const SampleModel& sample = *ostrel_samples::findSampleModel(name);
        const fs::path dir = cwd_.path() / "models" / name;
        for (const auto& entry : kSampleModelLibraries)
            if (name == entry.model) ostrel_samples::writeModelDirectory(sample, dir, entry.library);
        return dir;
    }

    ProgramRun run(const fs::path& model, const std::vector<std::string>& options) {
        std::vector<std::string> words{model.string()};
        words.insert(words.end(), options.begin(), options.end());
        const Arguments args = parseArguments(words);
        std::ostringstream out, err;
        ProgramRun result;
        result.status = runHostProgram(args, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // One item of the sample's input in its host type, different in every byte position.
    static std::string inputItem(const SampleModel& sample) {
        std::string bytes(sample.elementCount() * sample.hostElementBytes(), '\0');
        for (uint64_t k = 0; k < sample.elementCount(); ++k) {
            unsigned char* at = reinterpret_cast<unsigned char*>(&bytes[0]) + k * sample.hostElementBytes();
            if (sample.hostType == "int8") {
                *at = static_cast<unsigned char>(k * 7 + 3);
            } else {
                const float v = static_cast<float>(static_cast<int>(k % 61) - 30) * 0.375f;
                std::memcpy(at, &v, 4);
            }
        }
        return bytes;
    }

    static std::string referenceOf(const SampleModel& sample, const std::string& item) {
        std::string out(item.size(), '\0');
        ostrel_samples::referenceItem(sample, item.data(), &out[0]);
        return out;
    }

    ostrel_test::ScratchWorkingDirectory cwd_;
};

// A file of the bytes the program prints for input 0 is one item, on every road: runTensors
// (a batch of 2 by default) takes it once per item, runModelNew (batch 1) once.
TEST_F(HostProgram, DefaultRoadsTakeAnInputFileOfThePrintedSize) {
    for (const char* name : {"add", "saturate"}) {
        SCOPED_TRACE(name);
        const SampleModel& sample = *ostrel_samples::findSampleModel(name);
        const fs::path model = writeSample(name);
        const std::string item = inputItem(sample);
        writeFile("in.raw", item);
        const ProgramRun result = run(model, {"--input", "0=in.raw", "--output", "0=out.raw"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(contains(result.out, ", " + std::to_string(item.size()) + " bytes\n")) << result.out;
        EXPECT_TRUE(contains(result.out, "runTensors: 1 x (0 warm-up + 1 timed) calls, batch 2\n")) << result.out;
        EXPECT_TRUE(contains(result.out, "runModelNew: 1 x (0 warm-up + 1 timed) calls, batch 1\n")) << result.out;
        EXPECT_TRUE(contains(result.out, "every call succeeded and every output matches the host reference\n"))
            << result.out;
        // Written from the first road: both items of its batch.
        const std::string expected = referenceOf(sample, item);
        EXPECT_EQ(readFile("out.raw"), expected + expected);
    }
}

TEST_F(HostProgram, EveryRoadWithThreadsAndALargerBatch) {
    const SampleModel& sample = *ostrel_samples::findSampleModel("add");
    const fs::path model = writeSample("add");
    writeFile("in.raw", inputItem(sample));
    const ProgramRun result = run(model, {"--call", "tensors,model,batched", "--batch", "3", "--threads", "2",
                                          "--input", "0=in.raw", "--warmup", "1", "--runs", "2"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(contains(result.out, "runBatched: 2 x (1 warm-up + 2 timed) calls, batch 3\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "runBatched latency over 4 calls: ")) << result.out;
}

// Nothing is made or run for a command line the model cannot take: the processor refusal,
// which the instance would raise first, never shows.
TEST_F(HostProgram, CommandLineIsCheckedBeforeTheInstanceIsMade) {
    const fs::path model = writeSample("add");
    const SampleModel& sample = *ostrel_samples::findSampleModel("add");
    writeFile("in.raw", inputItem(sample));
    writeFile("short.raw", "abc");
    const std::string takes = std::to_string(sample.elementCount() * 4);
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--input", "1=in.raw"}, "ostrel_run_model: --input 1: the model has 1 input\n"},
        {{"--input", "0=missing.raw"}, "ostrel_run_model: --input 0: cannot read missing.raw: "},
        {{"--input", "0=short.raw"},
         "ostrel_run_model: --input 0: short.raw holds 3 bytes; input 0 " + sample.inputName + shapeText(sample.shape) +
             " fp32 takes " + takes + "\n"},
        {{"--input", "0=in.raw", "--output", "3=o.raw"},
         "ostrel_run_model: --output 3: runTensors gives back 1 output\n"},
        {{"--call", "model", "--output", "1=o.raw"}, "ostrel_run_model: --output 1: runModelNew gives back 1 output\n"},
    };
    ostrel_test::CpuFlagGuard olderProcessor(ostrelrt::cpuHasAvx512VlBf16, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const ProgramRun result = run(model, c.options);
        EXPECT_EQ(result.status, kUsageError);
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists("o.raw"));
    }
}

TEST_F(HostProgram, ProcessorRefusalGoesToStandardError) {
    const fs::path model = writeSample("add");
    ostrel_test::CpuFlagGuard olderProcessor(ostrelrt::cpuHasAvx512VlBf16, false);
    const ProgramRun result = run(model, {});
    EXPECT_EQ(result.status, kProcessorRefusedStatus);
    EXPECT_EQ(result.err, std::string("ostrel_run_model: ") + processorRefusalText() + "\n");
    EXPECT_FALSE(contains(result.out, "runTensors")) << result.out;
}

// runBatched takes fp32 only: the int8 sample cannot take it.
TEST_F(HostProgram, ARoadNamedWithCallThatDoesNotApplyShowsInTheStatus) {
    const fs::path model = writeSample("saturate");
    const struct {
        std::vector<std::string> options;
        int status;
        std::string lastOut;  // the report's last line
        std::string err;
    } cases[] = {
        {{"--call", "batched"},
         kRoadSkipped,
         "  skipped: runBatched takes one fp32 input and one fp32 output\n",
         "ostrel_run_model: none of the requested roads applies to this model\n"},
        {{"--call", "tensors,batched"},
         kRoadSkipped,
         "every call succeeded and every output matches the host reference\n",
         "ostrel_run_model: skipped 1 road named with --call: runBatched\n"},
        {{}, 0, "every call succeeded and every output matches the host reference\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default roads" : c.options[1]);
        const ProgramRun result = run(model, c.options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        ASSERT_GE(result.out.size(), c.lastOut.size());
        EXPECT_EQ(result.out.substr(result.out.size() - c.lastOut.size()), c.lastOut) << result.out;
    }
}

}  // namespace
}  // namespace ostrel_host
