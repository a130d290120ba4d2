#include "client/hdf5_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/hdf5_deflated_chunks.h"
#include "common/regular_file.h"

namespace ostrelrt::hdf5 {
namespace {

// HDF5 prints its error stack to stderr on every failure unless told otherwise; the setting is
// per thread in a thread-safe build, so it is switched off only around our own calls.
class QuietErrors {
public:
    QuietErrors() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

herr_t keepInnermost(unsigned n, const H5E_error2_t* error, void* text) {
    if (n == 0 && error && error->desc) *static_cast<std::string*>(text) = error->desc;
    return 0;
}

// What HDF5 recorded about the failure just now, innermost cause first.
std::string errorText() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keepInnermost, &text);
    return text.empty() ? "unknown HDF5 error" : text;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("HDF5: " + what + ": " + errorText()); }

// What the chunks of a chunked dataset must hold, from its creation properties.
struct ChunkRules {
    std::size_t rank = 0;
    uint64_t chunkBytes = 0;  // a whole chunk's bytes
    int filters = 0;

    // A chunk whose every filter was skipped is stored raw.
    bool raw(unsigned mask) const {
        const unsigned all = filters >= 32 ? ~0u : (1u << filters) - 1;
        return filters == 0 || (mask & all) == all;
    }
};

ChunkRules chunkRules(hid_t plist, std::size_t elementSize, const std::string& description) {
    ChunkRules rules;
    const int rank = H5Pget_chunk(plist, 0, nullptr);
    if (rank < 0) fail("cannot get the chunk shape of dataset " + description);
    std::vector<hsize_t> shape(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Pget_chunk(plist, rank, shape.data()) < 0)
        fail("cannot get the chunk shape of dataset " + description);
    rules.rank = shape.size();
    rules.chunkBytes = elementSize;
    for (hsize_t d : shape)
        rules.chunkBytes = d != 0 && rules.chunkBytes > UINT64_MAX / d ? UINT64_MAX : rules.chunkBytes * d;
    rules.filters = H5Pget_nfilters(plist);
    if (rules.filters < 0) fail("cannot get the filters of dataset " + description);
    return rules;
}

bool isKind(hid_t location, const std::string& name, H5I_type_t kind) {
    Handle object(H5Oopen(location, name.c_str(), H5P_DEFAULT), H5Oclose);
    // A dangling soft or external link has a name but nothing to open.
    return object && H5Iget_type(object.get()) == kind;
}

}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = std::exchange(other.id_, H5I_INVALID_HID);
        close_ = other.close_;
    }
    return *this;
}

void Handle::reset() noexcept {
    if (id_ >= 0 && close_) {
        QuietErrors quiet;
        close_(id_);
    }
    id_ = H5I_INVALID_HID;
}

File::File(std::string path) : path_(std::move(path)) {
    // HDF5 opens whatever it is given, and a FIFO waits for a writer.
    if (!isRegularFile(path_)) throw std::runtime_error("HDF5: cannot open '" + path_ + "': not a regular file");
    QuietErrors quiet;
    file_ = Handle(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file_) fail("cannot open '" + path_ + "'");
}

std::optional<Dataset> File::findDataset(const std::string& name) const {
    QuietErrors quiet;
    // Walk the path one link at a time: HDF5 fails rather than answering "no" when asked about
    // a name below a missing or non-group intermediate.
    std::string prefix = name.rfind('/', 0) == 0 ? "/" : "";
    std::size_t begin = prefix.size();
    bool any = false;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string::npos) end = name.size();
        if (end > begin) {
            if (any && !isKind(file_.get(), prefix, H5I_GROUP)) return std::nullopt;
            if (any) prefix += '/';
            prefix.append(name, begin, end - begin);
            any = true;
            const htri_t exists = H5Lexists(file_.get(), prefix.c_str(), H5P_DEFAULT);
            if (exists < 0) fail("cannot look up '" + prefix + "' in '" + path_ + "'");
            if (exists == 0) return std::nullopt;
        }
        begin = end + 1;
    }
    if (!any || !isKind(file_.get(), prefix, H5I_DATASET)) return std::nullopt;
    Handle dataset(H5Dopen2(file_.get(), prefix.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dataset) fail("cannot open dataset '" + name + "' of '" + path_ + "'");
    return Dataset(std::move(dataset), "'" + name + "' of '" + path_ + "'");
}

Dataset::Dataset(Handle dataset, std::string description)
    : dataset_(std::move(dataset)), description_(std::move(description)) {
    type_ = Handle(H5Dget_type(dataset_.get()), H5Tclose);
    if (!type_) fail("cannot get the type of dataset " + description_);
    elementSize_ = H5Tget_size(type_.get());
    Handle space(H5Dget_space(dataset_.get()), H5Sclose);
    if (!space) fail("cannot get the shape of dataset " + description_);
    const hssize_t count = H5Sget_simple_extent_npoints(space.get());
    if (count < 0) fail("cannot count the elements of dataset " + description_);
    elementCount_ = static_cast<std::size_t>(count);
}

// A damaged header can give a shape larger than the data HDF5 holds for it; HDF5 would then read
// past that data (a compact dataset without data crashes it). Chunked data may be compressed or
// sparse, and contiguous data not yet allocated reads as fill values, so neither is bounded here.
void Dataset::checkStored(std::size_t bytes) const {
    QuietErrors quiet;
    Handle plist(H5Dget_create_plist(dataset_.get()), H5Pclose);
    if (!plist) fail("cannot get the creation properties of dataset " + description_);
    const H5D_layout_t layout = H5Pget_layout(plist.get());
    if (layout != H5D_CONTIGUOUS && layout != H5D_COMPACT) return;
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset_.get(), &status) < 0) fail("cannot get the storage of dataset " + description_);
    if (layout == H5D_CONTIGUOUS && status == H5D_SPACE_STATUS_NOT_ALLOCATED) return;
    uint64_t stored = H5Dget_storage_size(dataset_.get());
    if (layout == H5D_CONTIGUOUS) {
        const haddr_t offset = H5Dget_offset(dataset_.get());
        Handle file(H5Iget_file_id(dataset_.get()), H5Fclose);
        hsize_t fileSize = 0;
        if (!file || H5Fget_filesize(file.get(), &fileSize) < 0)
            fail("cannot get the size of the file of " + description_);
        // Data kept in external files has no offset in this one.
        if (offset != HADDR_UNDEF) stored = offset < fileSize ? std::min<uint64_t>(stored, fileSize - offset) : 0;
    }
    if (stored < bytes) {
        throw std::runtime_error("HDF5: dataset " + description_ + " stores " + std::to_string(stored) + " of the " +
                                 std::to_string(bytes) + " bytes of its shape");
    }
}

bool Dataset::chunksFitTheFile() const {
    QuietErrors quiet;
    Handle plist(H5Dget_create_plist(dataset_.get()), H5Pclose);
    if (!plist) fail("cannot get the creation properties of dataset " + description_);
    if (H5Pget_layout(plist.get()) != H5D_CHUNKED) return true;
    const ChunkRules rules = chunkRules(plist.get(), elementSize_, description_);

    Handle file(H5Iget_file_id(dataset_.get()), H5Fclose);
    hsize_t fileSize = 0;
    if (!file || H5Fget_filesize(file.get(), &fileSize) < 0) fail("cannot get the size of the file of " + description_);

    // Stored inside the file, and holding the chunk's bytes when HDF5 undoes no filter: HDF5
    // takes a chunk stored shorter than the chunk as whole and reads past it.
    auto holds = [&](unsigned mask, haddr_t address, hsize_t stored) {
        if (address == HADDR_UNDEF || address > fileSize || stored > fileSize - address) return false;
        return !rules.raw(mask) || stored >= rules.chunkBytes;
    };

    Handle space(H5Dget_space(dataset_.get()), H5Sclose);
    hsize_t count = 0;
    if (!space || H5Dget_num_chunks(dataset_.get(), space.get(), &count) < 0)
        fail("cannot count the chunks of dataset " + description_);
    std::vector<hsize_t> offset(rules.rank + 1);
    for (hsize_t i = 0; i < count; ++i) {
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t stored = 0;
        if (H5Dget_chunk_info(dataset_.get(), space.get(), i, offset.data(), &mask, &address, &stored) < 0)
            fail("cannot get chunk " + std::to_string(i) + " of dataset " + description_);
        if (!holds(mask, address, stored)) return false;
        // A read finds its chunks by their offsets, which a damaged index may give twice.
        if (H5Dget_chunk_info_by_coord(dataset_.get(), offset.data(), &mask, &address, &stored) >= 0 &&
            !holds(mask, address, stored))
            return false;
    }
    return true;
}

std::size_t Dataset::byteCount() const {
    if (elementSize_ != 0 && elementCount_ > std::numeric_limits<std::ptrdiff_t>::max() / elementSize_)
        throw std::bad_alloc();
    return elementCount_ * elementSize_;
}

void Dataset::readInto(void* buffer) const {
    const std::size_t bytes = byteCount();
    checkStored(bytes);
    if (bytes == 0) return;
    QuietErrors quiet;
    Handle plist(H5Dget_create_plist(dataset_.get()), H5Pclose);
    if (!plist) fail("cannot get the creation properties of dataset " + description_);
    if (const std::optional<DeflatedChunks> chunks = deflatedChunksOf(dataset_.get(), plist.get(), type_.get())) {
        const ChunkReadResult result = readDeflatedChunks(dataset_.get(), *chunks, static_cast<uint8_t*>(buffer));
        if (result.status == ChunkReadResult::Done) return;
        if (result.status == ChunkReadResult::Short)
            throw ShortChunk("HDF5: dataset " + description_ + " has a chunk shorter than the chunk");
        if (result.why.empty()) fail("cannot read dataset " + description_);
        throw std::runtime_error("HDF5: cannot read dataset " + description_ + ": " + result.why);
    }
    // HDF5 leaves the memory of storage never written as it was where it writes no fill value.
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset_.get(), &status) < 0) fail("cannot get the storage of dataset " + description_);
    if (status != H5D_SPACE_STATUS_ALLOCATED) std::memset(buffer, 0, bytes);
    if (H5Dread(dataset_.get(), type_.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer) < 0)
        fail("cannot read dataset " + description_);
}

std::vector<uint8_t> Dataset::readAll() const {
    checkStored();  // before the allocation, which a damaged shape could make huge
    std::vector<uint8_t> bytes(byteCount());
    readInto(bytes.data());
    return bytes;
}

}  // namespace ostrelrt::hdf5
