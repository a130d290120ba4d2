// The parameter loader beside libhdf5 reading the same dataset straight into a buffer. Files are
// written with the HDF5 C API into a temporary directory, removed at exit: 64 MiB contiguous,
// 64 MiB in 1 MiB chunks, 16 MiB deflated in 1 MiB chunks and in 16 KiB chunks.
//
// Both sides open the file, find the dataset, read it whole into fresh malloc'd memory and free
// it; the loader also checks the chunk index and, for deflated chunks, inflates them itself.

#include "client/param_loader.h"

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Row {
    const char* name;
    hsize_t bytes;
    hsize_t chunk;  // 0: contiguous
    bool deflate;
};

const Row kRows[] = {
    {"contiguous_64MiB", hsize_t(64) << 20, 0, false},
    {"chunked_64MiB_1MiB", hsize_t(64) << 20, hsize_t(1) << 20, false},
    {"deflated_16MiB_1MiB", hsize_t(16) << 20, hsize_t(1) << 20, true},
    {"deflated_16MiB_16KiB", hsize_t(16) << 20, hsize_t(16) << 10, true},
};

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Bytes of four bits of entropy each: deflate halves them, about as it does weights.
std::vector<uint8_t> content(std::size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(seed >> 28);
    }
    return b;
}

void writeRow(const std::string& path, const Row& row) {
    const std::vector<uint8_t> data = content(row.bytes);
    hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t space = H5Screate_simple(1, &row.bytes, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (row.chunk) H5Pset_chunk(dcpl, 1, &row.chunk);
    if (row.deflate) H5Pset_deflate(dcpl, 6);
    hid_t d = H5Dcreate2(f, "w", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    const herr_t written = H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(f);
    if (f < 0 || d < 0 || written < 0) throw std::runtime_error("cannot write " + path);
}

void* h5dread(const std::string& path, hsize_t bytes) {
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, "w", H5P_DEFAULT);
    void* buffer = std::malloc(bytes);
    const herr_t read = H5Dread(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
    H5Dclose(d);
    H5Fclose(f);
    if (read < 0) throw std::runtime_error("H5Dread failed on " + path);
    return buffer;
}

void BM_H5Dread(benchmark::State& state, std::string path, hsize_t bytes) {
    for (auto _ : state) {
        void* buffer = h5dread(path, bytes);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LoadParam(benchmark::State& state, std::string dir, std::string file, hsize_t bytes) {
    for (auto _ : state) {
        void* buffer = ostrelrt::client::loadParamFromDir(dir, file, "w", "");
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
    const ScratchDir dir;
    for (const Row& row : kRows) writeRow(dir.path() + "/" + row.name + ".h5", row);
    for (const Row& row : kRows) {
        benchmark::RegisterBenchmark((std::string("BM_H5Dread/") + row.name).c_str(), BM_H5Dread,
                                     dir.path() + "/" + row.name + ".h5", row.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const Row& row : kRows) {
        benchmark::RegisterBenchmark((std::string("BM_LoadParam/") + row.name).c_str(), BM_LoadParam, dir.path(),
                                     std::string(row.name) + ".h5", row.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
