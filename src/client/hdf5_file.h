#pragma once

// A thin RAII layer over the HDF5 C API with what the parameter loader needs: open a file
// read-only, find a dataset along its path, read it whole as bytes in its own type. Nothing is
// ever written. HDF5's own error printing is silenced around each call; a failure becomes a
// std::runtime_error carrying HDF5's innermost error text.

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelrt::hdf5 {

// Owns one HDF5 identifier and releases it with the close function of its kind.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);

    Handle() = default;
    Handle(hid_t id, Closer close) : id_(id), close_(close) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }

private:
    void reset() noexcept;

    hid_t id_ = H5I_INVALID_HID;
    Closer close_ = nullptr;
};

// A deflated chunk that inflates to fewer bytes than the chunk: HDF5 would take the short
// result as the whole chunk.
class ShortChunk : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Dataset {
public:
    // Bytes of one element in the dataset's own type (0 when HDF5 cannot tell).
    std::size_t elementSize() const { return elementSize_; }
    std::size_t elementCount() const { return elementCount_; }
    // elementCount() x elementSize(); throws std::bad_alloc when no buffer could hold that many.
    std::size_t byteCount() const;

    // Throws std::runtime_error when the file does not store the bytes that the dataset's shape
    // needs (contiguous data within the file, compact data in its header): before a buffer for
    // them is allocated.
    void checkStored() const { checkStored(byteCount()); }

    // byteCount() bytes read into `buffer`, in the dataset's own type, so nothing is converted.
    // A failed read throws std::runtime_error, also before anything is read when the file does
    // not store the bytes that the dataset's shape needs (contiguous data within the file,
    // compact data in its header); ShortChunk when a deflated chunk inflates to fewer bytes than
    // the chunk (hdf5_deflated_chunks.h), or one stored raw holds fewer.
    void readInto(void* buffer) const;

    // The same into a vector of byteCount() bytes.
    std::vector<uint8_t> readAll() const;

    // Whether every chunk that the index of a chunked dataset lists lies inside the file and,
    // stored with every filter skipped, holds the bytes of its whole shape (HDF5 would read
    // past a shorter one). Inflated sizes are checked by the read itself. True for the other
    // layouts. Throws std::runtime_error when HDF5 cannot tell.
    bool chunksFitTheFile() const;

private:
    friend class File;
    Dataset(Handle dataset, std::string description);
    void checkStored(std::size_t bytes) const;

    Handle dataset_;
    Handle type_;
    std::size_t elementSize_ = 0;
    std::size_t elementCount_ = 0;
    std::string description_;  // "'<name>' of '<file>'" for messages
};

class File {
public:
    // Opens `path` read-only. Throws std::runtime_error when it is not a readable HDF5 file.
    explicit File(std::string path);

    // The dataset named by the '/'-separated `name` (relative to the root; a leading '/' is
    // allowed), or nothing when no dataset is there: a missing link at any level, an
    // intermediate that is not a group, a dangling link, or an object that is not a dataset.
    // Throws std::runtime_error when the file cannot be read while looking.
    std::optional<Dataset> findDataset(const std::string& name) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    Handle file_;
};

}  // namespace ostrelrt::hdf5
