#pragma once

// Reads a chunked dataset of 1-byte elements whose filters are deflate and shuffle only (shuffle
// leaves 1-byte elements as they are) chunk by chunk: each stored chunk is read raw and inflated
// once, straight into its place where the chunk is one run of the dataset's bytes. libhdf5's own
// read would inflate every chunk into a buffer of its own, copy it out, and take a chunk that
// inflates to fewer bytes than the chunk as whole; here such a chunk is refused.

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrelrt::hdf5 {

struct DeflatedChunks {
    std::vector<hsize_t> dims;   // the dataset's extents
    std::vector<hsize_t> chunk;  // a chunk's extents
    unsigned deflateBit = 0;     // the deflate filter's bit in a chunk's filter mask
    uint8_t fill = 0;            // what a chunk that is not stored reads as
};

// The reading of `dataset` (creation properties `plist`, element type `type`) chunk by chunk, or
// nothing when it is not such a dataset. Throws std::runtime_error when HDF5 cannot tell, or
// when the chunks do not fit the dataset's shape.
std::optional<DeflatedChunks> deflatedChunksOf(hid_t dataset, hid_t plist, hid_t type);

struct ChunkReadResult {
    enum Status { Done, Short, Failed } status = Done;
    std::string why;  // for Failed, when the failure is not HDF5's own
};

// Reads the whole dataset into `dst`, which holds the product of `chunks.dims` bytes.
ChunkReadResult readDeflatedChunks(hid_t dataset, const DeflatedChunks& chunks, uint8_t* dst);

}  // namespace ostrelrt::hdf5
