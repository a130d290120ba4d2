// What a call costs besides its conversions: whole runTensors calls through the public API on
// generated one-partition models (fp32 NHWC in and out, bf16 on the emulated accelerator, whose
// program copies the input to the output), from 1K elements to 16M, beside memcpy of the
// call's input and output bytes; and runFloat alone over a runner whose execute does nothing.
// Each figure carries the heap allocations and the minor page faults per call after warm-up.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_flags.h"
#include "fixtures/model_dir.h"
#include "fixtures/partition_dir.h"
#include "fixtures/qxe_program.h"
#include "idle_runner.h"
#include "ostrelrt/client.h"
#include "runner/ostrel_runner.h"

// Every heap allocation of the program is counted. The replacements pair malloc with free,
// which the compiler cannot see through the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Prices a call by counting what happens around a timed loop: the replaced allocation operators
// add to this counter, and a snapshot taken before the loop is subtracted after it. One benchmark
// drives a generated model through the client interface, another drives a runner directly, and a
// plain copy of as many bytes gives the scale. Both call benchmarks keep one order: accept the
// processor, build the model or runner, warm up, take the snapshot, time, report.
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t bytes) {
    // Relaxed order is enough: no increment is lost between threads, and the counter guards no
    // other data.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for exhaustion here and throw, so an empty
    // request asks for one byte.
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 100 bytes at
    // 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (bytes + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return operator new(bytes, alignment); }
// Memory from malloc and from aligned_alloc both goes back through free, so the delete forms
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using ostrelrt::client::TensorArg;

// A running total for the whole process, all threads included, so only the difference between two
// readings means anything.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Allocations and minor faults over the timed loop, per call.
class PerCallCounters {
public:
    // The snapshot is taken on construction, so build this right before the loop: whatever is
    // allocated in between is charged to the calls.
    PerCallCounters() : allocations_(gAllocations.load()), faults_(minorFaults()) {}
    void report(benchmark::State& state) const {
        const double calls = static_cast<double>(state.iterations());
        state.counters["allocs/call"] = static_cast<double>(gAllocations.load() - allocations_) / calls;
        state.counters["faults/call"] = static_cast<double>(minorFaults() - faults_) / calls;
    }

private:
    uint64_t allocations_;
    long faults_;
};

// {1, H, 16, 4}: `elements` a multiple of 64.
std::vector<uint32_t> shapeOf(int64_t elements) { return {1, static_cast<uint32_t>(elements / 64), 16, 4}; }

// Ties a generated model directory to the client implementation opened on it. The directory is
// named by process id, so two instances alive in one process would share it.
class Model {
public:
    explicit Model(int64_t elements)
        : root_(fs::temp_directory_path() / ("ostrel_bench_calls_" + std::to_string(getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        ostrel_test::ModelDirBuilder dir(root_);
        ostrel_test::PartitionInfoSpec info;
        info.runnerType = "hw";
        dir.writePartitionInfo(info);
        dir.copyModelLibrary();
        ostrel_test::PartitionSpec spec;
        spec.hsi = ostrel_test::hsiJson({ostrel_test::hsiTensor("in", shapeOf(elements))},
                                        {ostrel_test::hsiTensor("out", shapeOf(elements))});
        spec.externalBuffers = ostrel_test::externalBuffersJson(
            {ostrel_test::externalBuffer(1, "part_ifm_ddr_0"), ostrel_test::externalBuffer(2, "part_ofm_ddr_0")});
        // The program moves bf16 values, two bytes each: 1024 elements make 2048 bytes, and the
        // largest size, 2^24 elements, makes 2^25, which fits uint32_t.
        spec.transactions = {
            ostrel_test::QxeProgram().copy(4, 0, 5, 0, static_cast<uint32_t>(elements * 2)).transactionBinary()};
        ostrel_test::writePartitionDir(dir.dir() / "0", spec);
        Options options = dir.options();
        options.deviceName = "mrl";
        impl_.reset(ostrel_client_Model_createImpl(&options, sizeof options));
    }
    ~Model() {
        // Destroys the implementation while its files still exist; left to member destruction, it
        // would go only after remove_all below.
        impl_.reset();
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, which would end the program
        // in a destructor.
        fs::remove_all(root_, ignored);
    }
    ostrelrt::client::ImplBase& impl() { return *impl_; }

private:
    struct Destroy {
        void operator()(ostrelrt::client::ImplBase* p) const { ostrel_client_Model_destroyImpl(p); }
    };
    fs::path root_;
    std::unique_ptr<ostrelrt::client::ImplBase, Destroy> impl_;
};

TensorArg tensorArg(float* data, int64_t elements) {
    TensorArg t;
    t.data = data;
    t.index = 0;
    t.dtype = "fp32";
    const std::vector<uint32_t> shape = shapeOf(elements);
    t.shape.assign(shape.begin(), shape.end());
    return t;
}

void BM_RunTensors(benchmark::State& state) {
    const int64_t elements = state.range(0);
    // The runner over the stand-in accepts any processor here, as in the tests.
    const ostrel_bench::RunnersAccepted accepted;
    // Declared after the flag override, so the model is built with the flag set and destroyed
    // before the flag is restored.
    Model model(elements);
    std::vector<float> input(static_cast<std::size_t>(elements)), output(input.size());
    // Whole numbers from -125 to 125, each exact in bf16, so narrowing them loses nothing.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k % 251) - 125.0f;
    const std::vector<TensorArg> inputs{tensorArg(input.data(), elements)};
    const std::vector<TensorArg> outputs{tensorArg(output.data(), elements)};
    // First calls may allocate buffers and touch new pages; running three before the snapshot
    // keeps that out of the per-call figures.
    for (int warm = 0; warm < 3; ++warm) model.impl().runTensors(inputs, outputs, {});
    const PerCallCounters counters;
    for (auto _ : state) {
        model.impl().runTensors(inputs, outputs, {});
        benchmark::ClobberMemory();
    }
    counters.report(state);
    // Eight bytes per element: four of fp32 input and four of fp32 output.
    state.SetBytesProcessed(state.iterations() * elements * 8);
}

// The baseline: the call's input and output bytes copied once each.
void BM_MemcpyInputAndOutput(benchmark::State& state) {
    const auto elements = static_cast<std::size_t>(state.range(0));
    // The constructors write all four vectors, so their pages are already mapped when timing
    // starts.
    std::vector<float> input(elements, 1.0f), copy(elements), source(elements, 2.0f), output(elements);
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), elements * sizeof(float));
        std::memcpy(output.data(), source.data(), elements * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(elements) * 8);
}

using ostrel_bench::IdleRunner;

// runFloat's own work on the same tensors, without device or client.
void BM_RunFloatIdle(benchmark::State& state) {
    ostrel_bench::RunnersAccepted accepted;
    ostrel_bench::labelKernelPath(state);
    const int64_t elements = state.range(0);
    const fs::path dir = fs::temp_directory_path() / ("ostrel_bench_idle_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before the runner is given its path.
    std::ofstream(dir / "ostrelrt-hsi.json") << ostrel_test::hsiJson({ostrel_test::hsiTensor("in", shapeOf(elements))},
                                                                     {ostrel_test::hsiTensor("out", shapeOf(elements))})
                                                    .dump();
    ostrelrt::OstrelRunner::OptionMap options;
    IdleRunner runner("bench", (dir / "ostrelrt-hsi.json").string(), false, &options, false);
    std::vector<float> input(static_cast<std::size_t>(elements), 1.5f), output(input.size());
    // The views are flat while the file describes four dimensions; the element counts agree, since
    // H * 16 * 4 equals elements.
    const std::vector<std::size_t> shape{static_cast<std::size_t>(elements)};
    const std::vector<ostrelrt::FloatView> inputs{ostrelrt::makeView(input.data(), shape)};
    const std::vector<ostrelrt::FloatView> outputs{ostrelrt::makeView(output.data(), shape)};
    for (int warm = 0; warm < 3; ++warm) runner.runFloat(inputs, outputs);
    const PerCallCounters counters;
    for (auto _ : state) {
        runner.runFloat(inputs, outputs);
        benchmark::ClobberMemory();
    }
    counters.report(state);
    state.SetBytesProcessed(state.iterations() * elements * 8);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void sizes(benchmark::internal::Benchmark* b) {
    // Each size must be a multiple of 64, because shapeOf divides by 64 and would drop a
    // remainder.
    for (int64_t elements : {int64_t{1} << 10, int64_t{1} << 16, int64_t{1} << 20, int64_t{1} << 22, int64_t{1} << 24})
        b->Arg(elements);
}

BENCHMARK(BM_MemcpyInputAndOutput)->Apply(sizes);
BENCHMARK(BM_RunTensors)->Apply(sizes);
BENCHMARK(BM_RunFloatIdle)->Apply(sizes);

}  // namespace

OSTREL_BENCHMARK_MAIN();
