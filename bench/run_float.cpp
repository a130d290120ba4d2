// runFloat's host work on an image model's tensors: a 1x3x224x224 fp32 NCHW input staged as a
// padded bf16 hardware layout (four channels per pixel, "NHWC" or "HCWNC4") and a 1x1000 bf16
// output widened back, through a runner whose execute operation does nothing; beside memcpy of
// the same input and output bytes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_flags.h"
#include "idle_runner.h"
#include "runner/ostrel_runner.h"

namespace {

namespace fs = std::filesystem;

// Both counts must agree with the cpu_shape entries that Partition writes and with the shapes of
// the views in Tensors.
constexpr std::size_t kInputElements = 3 * 224 * 224;
constexpr std::size_t kOutputElements = 1000;

using ostrel_bench::IdleRunner;

// A partition file in a directory of its own, removed afterwards.
class Partition {
public:
    // hwInput is spliced into the input's JSON object right after a comma, so it must be a list of
    // members without braces or a trailing comma. The directory is named after the process id,
    // which keeps parallel runs apart; two Partition objects alive in one process would share it,
    // and the first to go would delete the other's file.
    explicit Partition(const std::string& hwInput) {
        dir_ = fs::temp_directory_path() / ("ostrel_bench_run_float_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a runner opens it.
        std::ofstream(dir_ / "ostrelrt-hsi.json") << R"({"inputs": [{"name": "image", "scale_factor": 1.0,
            "cpu_format": "NCHW", "cpu_dtype": "fp32", "cpu_shape": [1, 3, 224, 224], "hw_dtype": "bf16", )"
                                                  << hwInput << R"(}],
          "outputs": [{"name": "logits", "scale_factor": 1.0, "cpu_format": "HW", "cpu_dtype": "fp32",
            "cpu_shape": [1, 1000], "hw_format": "HW", "hw_dtype": "bf16", "hw_shape": [1, 1000]}]})";
    }
    ~Partition() {
        // With the error_code overload a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path() const { return (dir_ / "ostrelrt-hsi.json").string(); }

private:
    fs::path dir_;
};

struct Tensors {
    std::vector<float> input = std::vector<float>(kInputElements);
    std::vector<float> output = std::vector<float>(kOutputElements);
    Tensors() {
        // Gives values from -17 up to 250 / 7 - 17, about 18.7, in steps of a seventh. The period
        // of 251 does not match the row length of 224, so neighbouring rows differ.
        for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k % 251) / 7.0f - 17.0f;
    }
    // The view is built from a pointer into the vector, so the vector must not be resized while
    // the view is in use.
    std::vector<ostrelrt::FloatView> inputs() {
        return {ostrelrt::makeView(input.data(), std::vector<std::size_t>{1, 3, 224, 224})};
    }
    std::vector<ostrelrt::FloatView> outputs() {
        return {ostrelrt::makeView(output.data(), std::vector<std::size_t>{1, kOutputElements})};
    }
    // The caller's fp32 bytes in both directions, (150528 + 1000) * 4 = 606112, without the
    // padding channel of the hardware layout.
    static int64_t bytes() { return static_cast<int64_t>((kInputElements + kOutputElements) * sizeof(float)); }
};

void runFloat(benchmark::State& state, const std::string& hwInput) {
    ostrel_bench::RunnersAccepted accepted;
    ostrel_bench::labelKernelPath(state);
    Partition partition(hwInput);
    ostrelrt::OstrelRunner::OptionMap options;
    IdleRunner runner("bench", partition.path(), false, &options, false);
    Tensors t;
    const auto inputs = t.inputs();
    const auto outputs = t.outputs();
    for (auto _ : state) {
        runner.runFloat(inputs, outputs);
        benchmark::DoNotOptimize(t.output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * Tensors::bytes());
}

// Both layouts hold 224 * 224 * 4 = 200704 values for the 150528 of the input; the difference is
// the fourth channel of each pixel.
const std::string kNhwc = R"("hw_format": "NHWC", "hw_shape": [1, 224, 224, 4])";
const std::string kHcwnc4 = R"("hw_format": "HCWNC4", "hw_shape": [224, 1, 224, 1, 4])";

void BM_RunFloatNchwToNhwcBf16(benchmark::State& state) { runFloat(state, kNhwc); }
void BM_RunFloatNchwToHcwnc4Bf16(benchmark::State& state) { runFloat(state, kHcwnc4); }
void BM_RunFloatNchwToNhwcBf16Plain(benchmark::State& state) {
    // Created before runFloat, so the runner is constructed, as well as run, with the flags
    // cleared.
    ostrel_bench::PlainKernels plain;
    runFloat(state, kNhwc);
}

// The baseline: the caller's input and output bytes copied once each.
void BM_MemcpyInputAndOutputBytes(benchmark::State& state) {
    // The copies go the way the data does in a run: t.input is read and t.output is written.
    Tensors t;
    std::vector<float> inCopy(kInputElements), outSource(kOutputElements, 1.0f);
    for (auto _ : state) {
        std::memcpy(inCopy.data(), t.input.data(), kInputElements * sizeof(float));
        std::memcpy(t.output.data(), outSource.data(), kOutputElements * sizeof(float));
        benchmark::DoNotOptimize(inCopy.data());
        benchmark::DoNotOptimize(t.output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * Tensors::bytes());
}

BENCHMARK(BM_MemcpyInputAndOutputBytes);
BENCHMARK(BM_RunFloatNchwToNhwcBf16);
BENCHMARK(BM_RunFloatNchwToHcwnc4Bf16);
BENCHMARK(BM_RunFloatNchwToNhwcBf16Plain);

}  // namespace

OSTREL_BENCHMARK_MAIN();
