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

// Whole 16-bit values only, widened where they lie: value k moves from byte 2k to byte 4k, so
// going down from the last one reads every value before anything is written over it. A
// trailing odd byte is not read, and the two bytes of the result it leaves over are zeroed
// rather than left as they were.
void widenBf16InPlace(uint8_t* buffer, std::size_t n) {
    const std::size_t values = n / 2;
    for (std::size_t k = values; k-- > 0;) {
        const uint8_t low = buffer[2 * k], high = buffer[2 * k + 1];
        buffer[4 * k + 3] = high;
        buffer[4 * k + 2] = low;
        buffer[4 * k + 1] = 0;
        buffer[4 * k] = 0;
    }
    std::memset(buffer + 4 * values, 0, 2 * n - 4 * values);
}

[[noreturn]] void throwWithEndl(int line, const std::string& message) {
    std::ostringstream text;
    text << message << std::endl;
    OSTREL_THROW(line, text.str());
}

// Opens the file, finds the dataset and checks it, refusing as readParamDataset says, then
// returns what `read` makes of it.
template <class Read>
auto readChecked(const std::string& path, const std::string& dataset, Read read) {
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
    // A damaged chunk index would have HDF5 hand out bytes from beyond the chunks it read, and
    // a chunk inflating short would have it take too few bytes as the whole chunk.
    if (!data->chunksFitTheFile()) throwWithEndl(27, "ERROR: unable to read file '" + path + "'");
    try {
        return read(*data);
    } catch (const hdf5::ShortChunk&) {
        throwWithEndl(27, "ERROR: unable to read file '" + path + "'");
    }
}

}  // namespace

std::vector<uint8_t> readParamDataset(std::string path, std::string dataset) {
    return readChecked(path, dataset, [](const hdf5::Dataset& data) { return data.readAll(); });
}

// The dataset goes straight from the file into the buffer handed back: no copy, and no
// zeroing of memory that the read is about to fill.
void* loadParamFromDir(const std::string& modelDir, std::string file, std::string dataset, std::string transform) {
    const std::string path = modelDir + "/" + file;
    MallocBuffer buffer;
    if (transform.empty()) {
        buffer = readChecked(path, dataset, [](const hdf5::Dataset& data) {
            data.checkStored();
            MallocBuffer out = allocate(data.byteCount());
            data.readInto(out.get());
            return out;
        });
    } else if (transform == "bf16tof32") {
        buffer = readChecked(path, dataset, [](const hdf5::Dataset& data) {
            const std::size_t n = data.byteCount();
            if (n > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
            data.checkStored();
            MallocBuffer out = allocate(2 * n);
            data.readInto(out.get());
            widenBf16InPlace(out.get(), n);
            return out;
        });
    } else {
        readParamDataset(path, std::move(dataset));  // read first: its own failure wins
        OSTREL_THROW(790, "ERROR: only bfloat16 to float32 (bf16tof32) transform supported!");
    }
    return buffer.release();
}

}  // namespace ostrelrt::client
