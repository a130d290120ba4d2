// Whole calls through the public interface: runTensors on generated sample models (fp32 in,
// bf16 on the accelerator stand-in, fp32 out; NHWC {1, H, 64, 16}) from 4 KiB to 64 MiB of
// input, on 1, 2, 4 and 8 host threads of one model instance with as many buffer sets, beside
// memcpy of the same input and output bytes. bytes_per_second counts input plus output bytes,
// items_per_second calls. The Plain rows clear the processor flags (the label says which
// kernels ran); the stand-in's event log stays off, as in any run outside its tests.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_flags.h"
#include "model_dir_writer.h"
#include "ostrelrt/ostrelrt.h"
#include "runner/cpu_features.h"
#include "sample_model_libraries.h"
#include "sample_models.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kWidth = 64, kChannels = 16;

// Input bytes of one call.
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t bytes : {int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20, int64_t(4) << 20, int64_t(64) << 20})
        b->Arg(bytes);
}

uint64_t elementsOf(int64_t bytes) { return uint64_t(bytes) / 4; }

struct DestroyInstance {
    void operator()(ostrelrt::client::ImplBase* instance) const { ostrel_client_Model_destroyImpl(instance); }
};
using Instance = std::unique_ptr<ostrelrt::client::ImplBase, DestroyInstance>;

// The generated model directories, removed at exit.
class Workspace {
public:
    Workspace() : root_(fs::temp_directory_path() / ("ostrel_bench_whole_calls_" + std::to_string(getpid()))) {}
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path modelDir(int64_t bytes) {
        const fs::path dir = root_ / std::to_string(bytes);
        if (fs::exists(dir)) return dir;
        ostrel_samples::SampleModel model = *ostrel_samples::findSampleModel("add");
        model.shape = {1, elementsOf(bytes) / (kWidth * kChannels), kWidth, kChannels};
        std::string library;
        for (const auto& entry : kSampleModelLibraries)
            if (std::string(entry.model) == "add") library = entry.library;
        fs::create_directories(dir);
        ostrel_samples::writeModelDirectory(model, dir, library);
        return dir;
    }

private:
    fs::path root_;
};

// The model instance of one size and thread count, shared by the benchmark's threads. Only the
// running benchmark's instance lives: those of every size on 1 to 8 buffer sets together need
// more than the device's memory.
ostrelrt::client::ImplBase& instanceFor(int64_t bytes, int threads) {
    static Workspace workspace;
    static std::mutex mutex;
    static std::map<std::pair<int64_t, int>, Instance> instances;
    // The runners over the stand-in accept any processor here, as in the tests.
    static ostrel_bench::RunnersAccepted accepted;
    std::lock_guard<std::mutex> lock(mutex);
    if (!instances.count({bytes, threads})) instances.clear();  // the previous benchmark's threads have ended
    Instance& slot = instances[{bytes, threads}];
    if (!slot) {
        Options options;
        options.modelDir = workspace.modelDir(bytes).string();
        options.deviceName = "Marlune";
        options.optionMap["num_of_keltort_threads"] = threads;
        options.optionMap["no_failsafe"] = true;
        slot.reset(ostrel_client_Model_createImpl(&options, sizeof options));
    }
    return *slot;
}

void wholeCalls(benchmark::State& state, bool plain) {
    const int64_t bytes = state.range(0);
    const uint64_t n = elementsOf(bytes);
    std::optional<ostrel_bench::PlainKernels> flags;
    if (plain && state.thread_index() == 0) flags.emplace();
    ostrelrt::client::ImplBase& instance = instanceFor(bytes, state.threads());
    std::vector<float> input(n, 1.5f), output(n);
    ostrelrt::client::TensorArg in;
    in.data = input.data();
    in.name = "add_input";
    in.index = 0;
    in.dtype = "fp32";
    in.shape = {1, n / (kWidth * kChannels), kWidth, kChannels};
    ostrelrt::client::TensorArg out = in;
    out.data = output.data();
    out.name = "add_output";
    instance.runTensors({in}, {out}, {});  // warm-up
    state.SetLabel(ostrelrt::cpuHasAvx512Base ? "avx512" : "plain");
    for (auto _ : state) {
        instance.runTensors({in}, {out}, {});
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes * 2);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_WholeCall(benchmark::State& state) { wholeCalls(state, false); }
void BM_WholeCallPlain(benchmark::State& state) { wholeCalls(state, true); }

void BM_MemcpyInputAndOutput(benchmark::State& state) {
    const std::size_t bytes = std::size_t(state.range(0));
    std::vector<uint8_t> input(bytes, 1), staged(bytes), output(bytes);
    for (auto _ : state) {
        std::memcpy(staged.data(), input.data(), bytes);
        std::memcpy(output.data(), staged.data(), bytes);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 2);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_MemcpyInputAndOutput)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WholeCall)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WholeCallPlain)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
