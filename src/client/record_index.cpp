#include "client/record_index.h"

#include <utility>

#include "common/throw.h"

namespace ostrelrt::client {

RecordPositions::RecordPositions(std::size_t count, const char* operation, const char* kind, const char* listPrefix,
                                 const char* listSuffix)
    : count_(count), operation_(operation), kind_(kind), listPrefix_(listPrefix), listSuffix_(listSuffix) {
    if (count_ > kInline) largeTaken_.assign(count_, false);
}

void RecordPositions::refuse(int line, int32_t index, bool outside) const {
    std::string message = std::string("ERROR: ") + operation_ + " " + kind_ + " record index " + std::to_string(index);
    if (outside) {
        message += " is outside " + std::string(listPrefix_) + std::to_string(count_) + " " + kind_ + "s" + listSuffix_;
    } else {
        message += " is given twice";
    }
    OSTREL_THROW(line, message);
}

bool RecordPositions::taken(std::size_t position) const {
    return count_ > kInline ? bool(largeTaken_[position]) : ((inlineTaken_ >> position) & 1) != 0;
}

void RecordPositions::markTaken(std::size_t position) {
    if (count_ > kInline) {
        largeTaken_[position] = true;
    } else {
        inlineTaken_ |= uint64_t{1} << position;
    }
}

std::size_t RecordPositions::take(int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= count_) refuse(__LINE__, index, true);
    const auto position = static_cast<std::size_t>(index);
    if (taken(position)) refuse(__LINE__, index, false);
    markTaken(position);
    return position;
}

std::vector<Tensor> tensorsInIndexOrder(const std::vector<TensorArg>& records, const char* kind) {
    std::vector<Tensor> tensors(records.size());
    RecordPositions positions(records.size(), "runTensors", kind, "the ", " given");
    for (const TensorArg& r : records) {
        Tensor& t = tensors[positions.take(r.index)];
        t.data = r.data;
        t.shape.assign(r.shape.begin(), r.shape.end());
        t.dtype = r.dtype;
    }
    return tensors;
}

}  // namespace ostrelrt::client
