#include "client/param_loader.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include "client/hdf5_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// malloc(0) may return null; the caller still gets a pointer of its own to free (whose one
// byte is zeroed, so that no byte handed out is uninitialised).
MallocBuffer allocate(std::size_t bytes) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) throw std::bad_alloc();
    if (bytes == 0) *static_cast<uint8_t*>(p) = 0;
    return MallocBuffer(static_cast<uint8_t*>(p));
}

MallocBuffer copyOf(const std::vector<uint8_t>& bytes) {
    MallocBuffer out = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}

// Whole 16-bit values only: a trailing odd byte is not read, and the two bytes of the result
// it leaves over are zeroed rather than left as malloc gave them.
MallocBuffer bf16ToFp32(const std::vector<uint8_t>& bytes) {
    const std::size_t n = bytes.size();
    if (n > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    MallocBuffer out = allocate(2 * n);
    uint8_t* dst = out.get();
    const std::size_t values = n / 2;
    for (std::size_t k = 0; k < values; ++k) {
        dst[4 * k + 0] = 0;
        dst[4 * k + 1] = 0;
        dst[4 * k + 2] = bytes[2 * k];
        dst[4 * k + 3] = bytes[2 * k + 1];
    }
    std::memset(dst + 4 * values, 0, 2 * n - 4 * values);
    return out;
}

[[noreturn]] void throwWithEndl(int line, const std::string& message) {
    std::ostringstream text;
    text << message << std::endl;
    OSTREL_THROW(line, text.str());
}

}  // namespace

std::vector<uint8_t> readParamDataset(std::string path, std::string dataset) {
    std::optional<hdf5::File> file;
    try {
        file.emplace(path);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throwWithEndl(27, "ERROR: unable to read file '" + path + "'");
    }
    std::optional<hdf5::Dataset> data = file->findDataset(dataset);
    if (!data) throwWithEndl(33, "could not find key '" + dataset + "' in '" + path + "'");
    if (data->elementSize() != 1) throwWithEndl(38, "only byte-sized datatypes can be read.");
    // A damaged chunk index would have HDF5 hand out bytes from beyond the chunks it read.
    if (!data->chunksFitTheFile()) throwWithEndl(27, "ERROR: unable to read file '" + path + "'");
    return data->readAll();
}

void* loadParamFromDir(const std::string& modelDir, std::string file, std::string dataset, std::string transform) {
    const std::string path = modelDir + "/" + file;
    const std::vector<uint8_t> bytes = readParamDataset(path, std::move(dataset));
    MallocBuffer buffer;
    if (transform.empty()) {
        buffer = copyOf(bytes);
    } else if (transform == "bf16tof32") {
        buffer = bf16ToFp32(bytes);
    } else {
        OSTREL_THROW(790, "ERROR: only bfloat16 to float32 (bf16tof32) transform supported!");
    }
    return buffer.release();
}

}  // namespace ostrelrt::client
