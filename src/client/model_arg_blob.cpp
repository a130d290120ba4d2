#include "client/model_arg_blob.h"

#include <string>
#include <utility>

#include "common/throw.h"

namespace ostrelrt::client {

namespace {
constexpr std::size_t kField = 8;

void putField(std::vector<uint8_t>& blob, uint64_t value) {
    for (std::size_t b = 0; b < kField; ++b) blob.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

void putList(std::vector<uint8_t>& blob, const std::vector<ModelArg>& tensors) {
    putField(blob, tensors.size());
    for (const ModelArg& t : tensors) {
        putField(blob, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.data)));
        putField(blob, t.shape.size());
        for (uint64_t d : t.shape) putField(blob, d);
    }
}

// Where in the blob a read is: the count of a list, all the entries it declares, or one
// entry. The message is only composed when a read fails.
struct Place {
    enum Part { Count, Entries, Entry };
    const char* kind;  // "input" or "output"
    Part part;
    uint64_t number;  // the declared count (Entries) or the entry's position (Entry)
};

// Reads fields front to back and refuses any that would lie past the end.
class FieldReader {
public:
    FieldReader(const void* blob, std::size_t size) : bytes_(static_cast<const uint8_t*>(blob)), size_(size) {}

    uint64_t next(Place place) {
        if (fieldsLeft() < 1) truncated(place);
        uint64_t value = 0;
        for (std::size_t b = 0; b < kField; ++b) value |= static_cast<uint64_t>(bytes_[offset_ + b]) << (8 * b);
        offset_ += kField;
        return value;
    }

    // `n` items of `fieldsEach` fields must fit in what is left, so that a corrupt count or
    // rank never drives an allocation.
    void requireFields(uint64_t n, uint64_t fieldsEach, Place place) const {
        if (n > fieldsLeft() / fieldsEach) truncated(place);
    }

private:
    std::size_t fieldsLeft() const { return (size_ - offset_) / kField; }

    [[noreturn]] void truncated(Place place) const {
        const std::string kind = place.kind;
        const std::string number = std::to_string(place.number);
        const std::string what = place.part == Place::Count     ? "its " + kind + " count"
                                 : place.part == Place::Entries ? "its " + number + " " + kind + "s"
                                                                : kind + " " + number;
        OSTREL_THROW(__LINE__, "ERROR: model argument blob of " + std::to_string(size_) + " bytes is too short for " +
                                   what + " (at byte " + std::to_string(offset_) + ")");
    }

    const uint8_t* bytes_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

std::vector<ModelArg> readList(FieldReader& reader, const char* kind) {
    const uint64_t count = reader.next({kind, Place::Count, 0});
    reader.requireFields(count, 2, {kind, Place::Entries, count});  // an address and a rank each
    std::vector<ModelArg> tensors;
    tensors.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const Place place{kind, Place::Entry, i};
        ModelArg arg;
        arg.data = reinterpret_cast<void*>(static_cast<uintptr_t>(reader.next(place)));
        const uint64_t rank = reader.next(place);
        reader.requireFields(rank, 1, place);
        arg.shape.reserve(static_cast<std::size_t>(rank));
        for (uint64_t d = 0; d < rank; ++d) arg.shape.push_back(reader.next(place));
        tensors.push_back(std::move(arg));
    }
    return tensors;
}
}  // namespace

void encodeModelArgBlob(std::vector<uint8_t>& blob, const std::vector<ModelArg>& inputs,
                        const std::vector<ModelArg>& outputs) {
    putList(blob, inputs);
    putList(blob, outputs);
}

void decodeModelArgBlob(const void* blob, std::size_t size, std::vector<ModelArg>& inputs,
                        std::vector<ModelArg>& outputs) {
    inputs.clear();
    outputs.clear();
    if (!blob && size != 0)
        OSTREL_THROW(__LINE__,
                     "ERROR: model argument blob is null but said to hold " + std::to_string(size) + " bytes");
    FieldReader reader(blob, size);
    std::vector<ModelArg> in = readList(reader, "input");
    std::vector<ModelArg> out = readList(reader, "output");
    inputs = std::move(in);
    outputs = std::move(out);
}

}  // namespace ostrelrt::client
