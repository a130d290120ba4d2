#include "client/hdf5_deflated_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace ostrelrt::hdf5 {
namespace {

[[noreturn]] void cannotTell(const char* what) { throw std::runtime_error(std::string("HDF5: cannot get ") + what); }

// What a chunk that was never written reads as. Where libhdf5 writes no fill value it leaves
// the reader's memory as it was: zeros, as when the loader read into zeroed memory.
uint8_t missingChunkByte(hid_t plist, hid_t type) {
    H5D_fill_time_t time = H5D_FILL_TIME_IFSET;
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pget_fill_time(plist, &time) < 0 || H5Pfill_value_defined(plist, &status) < 0) cannotTell("the fill value");
    const bool filled =
        time == H5D_FILL_TIME_ALLOC ||
        (time == H5D_FILL_TIME_IFSET && (status == H5D_FILL_VALUE_DEFAULT || status == H5D_FILL_VALUE_USER_DEFINED));
    if (!filled || status == H5D_FILL_VALUE_UNDEFINED) return 0;
    uint8_t fill = 0;
    if (H5Pget_fill_value(plist, type, &fill) < 0) cannotTell("the fill value");
    return fill;
}

herr_t findNotAllocated(unsigned, const H5E_error2_t* error, void* found) {
    if (error && error->desc && std::strcmp(error->desc, "chunk storage is not allocated") == 0)
        *static_cast<bool*>(found) = true;
    return 0;
}

// The stored bytes of the chunk at `origin`: 0 for a chunk never written, which libhdf5 reports
// as a failure of its own; nothing when the lookup failed otherwise.
std::optional<hsize_t> storedBytes(hid_t dataset, const hsize_t* origin) {
    hsize_t bytes = 0;
    if (H5Dget_chunk_storage_size(dataset, origin, &bytes) >= 0) return bytes;
    bool notAllocated = false;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, findNotAllocated, &notAllocated);
    if (!notAllocated) return std::nullopt;
    H5Eclear2(H5E_DEFAULT);
    return 0;
}

enum class Inflated { Whole, Short, Damaged };

// Inflates the whole stream; its first dstBytes bytes go to `dst`, the rest (libhdf5 takes only
// a chunk's bytes too) is inflated only to see that the stream ends well.
Inflated inflateInto(const uint8_t* src, std::size_t srcBytes, uint8_t* dst, std::size_t dstBytes) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Inflated::Damaged;
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
    if (srcBytes > kMax || dstBytes > kMax) return Inflated::Damaged;
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = static_cast<uInt>(srcBytes);
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(dstBytes);
    int status = inflate(&z, Z_FINISH);
    if (status == Z_STREAM_END) return z.total_out < dstBytes ? Inflated::Short : Inflated::Whole;
    // Short of input (cut off) or damaged, unless it is the output that ran out.
    if (z.avail_out != 0 || (status != Z_BUF_ERROR && status != Z_OK)) return Inflated::Damaged;
    uint8_t spill[16 * 1024];
    do {
        z.next_out = spill;
        z.avail_out = sizeof spill;
        status = inflate(&z, Z_NO_FLUSH);
    } while (status == Z_OK);
    return status == Z_STREAM_END ? Inflated::Whole : Inflated::Damaged;
}

// Visits the runs of the dataset that one chunk covers: for each row of the chunk inside the
// dataset, its byte offset in the chunk, in the dataset and its length.
template <class Run>
void forEachRun(const DeflatedChunks& c, const std::vector<hsize_t>& origin, Run run) {
    const std::size_t rank = c.dims.size();
    const std::size_t last = rank - 1;
    const hsize_t length = std::min(c.chunk[last], c.dims[last] - origin[last]);
    std::vector<hsize_t> at(rank, 0);  // position in the chunk, last dimension fixed at 0
    for (;;) {
        bool inside = true;
        uint64_t inChunk = 0, inDataset = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            inside = inside && origin[d] + at[d] < c.dims[d];
            inChunk = inChunk * c.chunk[d] + at[d];
            inDataset = inDataset * c.dims[d] + origin[d] + at[d];
        }
        if (inside) run(inChunk, inDataset, length);
        std::size_t d = last;
        while (d-- > 0) {
            if (++at[d] < c.chunk[d] && origin[d] + at[d] < c.dims[d]) break;
            at[d] = 0;
        }
        if (d == std::size_t(-1)) return;
    }
}

// The chunk is one run of the dataset's bytes: every inner extent is the dataset's, and the
// chunk ends inside it.
bool isOneRun(const DeflatedChunks& c, const std::vector<hsize_t>& origin) {
    for (std::size_t d = 1; d < c.dims.size(); ++d)
        if (c.chunk[d] != c.dims[d]) return false;
    return origin[0] + c.chunk[0] <= c.dims[0];
}

}  // namespace

std::optional<DeflatedChunks> deflatedChunksOf(hid_t dataset, hid_t plist, hid_t type) {
    if (H5Pget_layout(plist) != H5D_CHUNKED || H5Tget_size(type) != 1) return std::nullopt;
    DeflatedChunks c;
    const int filters = H5Pget_nfilters(plist);
    if (filters < 0) cannotTell("the filters");
    bool deflate = false;
    for (int f = 0; f < filters; ++f) {
        unsigned flags = 0, config = 0;
        std::size_t values = 0;
        const H5Z_filter_t id = H5Pget_filter2(plist, unsigned(f), &flags, &values, nullptr, 0, nullptr, &config);
        if (id == H5Z_FILTER_DEFLATE && !deflate) {
            deflate = true;
            c.deflateBit = 1u << f;
        } else if (id != H5Z_FILTER_SHUFFLE) {
            return std::nullopt;
        }
    }
    if (!deflate) return std::nullopt;
    // From here on only this reader checks what the chunks inflate to: it does not hand such a
    // dataset back to libhdf5 for being odd.
    const auto odd = [] { return std::runtime_error("HDF5: the chunks of the dataset do not fit its shape"); };
    const int rank = H5Pget_chunk(plist, 0, nullptr);
    if (rank <= 0) throw odd();
    c.chunk.resize(std::size_t(rank));
    c.dims.resize(std::size_t(rank));
    if (H5Pget_chunk(plist, rank, c.chunk.data()) < 0) cannotTell("the chunk shape");
    const hid_t space = H5Dget_space(dataset);
    const int spaceRank = space < 0 ? -1 : H5Sget_simple_extent_ndims(space);
    const bool shaped = spaceRank == rank && H5Sget_simple_extent_dims(space, c.dims.data(), nullptr) == rank;
    if (space >= 0) H5Sclose(space);
    if (!shaped) throw odd();
    for (hsize_t e : c.chunk)
        if (e == 0) throw odd();
    c.fill = missingChunkByte(plist, type);
    return c;
}

ChunkReadResult readDeflatedChunks(hid_t dataset, const DeflatedChunks& c, uint8_t* dst) {
    const std::size_t rank = c.dims.size();
    uint64_t chunkBytes = 1;
    for (hsize_t e : c.chunk) {
        if (chunkBytes > std::numeric_limits<std::size_t>::max() / e)
            return {ChunkReadResult::Failed, "chunk too large"};
        chunkBytes *= e;
    }
    std::vector<hsize_t> grid(rank), index(rank, 0), origin(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (c.dims[d] == 0) return {};
        grid[d] = (c.dims[d] + c.chunk[d] - 1) / c.chunk[d];
    }
    std::unique_ptr<uint8_t[]> stored, inflated;  // grown as needed, never initialised
    std::size_t storedCapacity = 0;
    for (;;) {
        for (std::size_t d = 0; d < rank; ++d) origin[d] = index[d] * c.chunk[d];
        const std::optional<hsize_t> found = storedBytes(dataset, origin.data());
        if (!found) return {ChunkReadResult::Failed, ""};
        const hsize_t bytes = *found;
        if (bytes == 0) {
            forEachRun(c, origin, [&](uint64_t, uint64_t at, hsize_t n) { std::memset(dst + at, c.fill, n); });
        } else {
            if (bytes > storedCapacity) {
                stored.reset(new uint8_t[bytes]);
                storedCapacity = bytes;
            }
            uint32_t mask = 0;
            if (H5Dread_chunk(dataset, H5P_DEFAULT, origin.data(), &mask, stored.get()) < 0)
                return {ChunkReadResult::Failed, ""};
            const uint8_t* chunk = stored.get();  // stored raw, unless it was deflated
            if ((mask & c.deflateBit) == 0) {
                const bool direct = isOneRun(c, origin);
                if (!direct && !inflated) inflated.reset(new uint8_t[chunkBytes]);
                uint8_t* into = direct ? dst + origin[0] * (chunkBytes / c.chunk[0]) : inflated.get();
                switch (inflateInto(stored.get(), bytes, into, chunkBytes)) {
                    case Inflated::Whole:
                        break;
                    case Inflated::Short:
                        return {ChunkReadResult::Short, ""};
                    case Inflated::Damaged:
                        return {ChunkReadResult::Failed, "a chunk does not inflate"};
                }
                chunk = direct ? nullptr : into;
            } else if (bytes < chunkBytes) {
                return {ChunkReadResult::Short, ""};
            }
            if (chunk) {
                forEachRun(c, origin,
                           [&](uint64_t from, uint64_t at, hsize_t n) { std::memcpy(dst + at, chunk + from, n); });
            }
        }
        std::size_t d = rank;
        while (d-- > 0) {
            if (++index[d] < grid[d]) break;
            index[d] = 0;
        }
        if (d == std::size_t(-1)) return {};
    }
}

}  // namespace ostrelrt::hdf5
