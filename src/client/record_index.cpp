/*
 * Puts host records, which may come in any order, into list order by their index. RecordPositions
 * checks each index and remembers it, and tensorsInIndexOrder writes each record to the position
 * it returns.
 */
#include "client/record_index.h"

#include <utility>

#include "common/throw.h"

namespace ostrelrt::client {

RecordPositions::RecordPositions(std::size_t count, std::string operation, std::string kind, std::string list)
    : taken_(count, false), operation_(std::move(operation)), kind_(std::move(kind)), list_(std::move(list)) {}

std::size_t RecordPositions::take(int32_t index) {
    auto record = [&] { return "ERROR: " + operation_ + " " + kind_ + " record index " + std::to_string(index); };
    // With three positions, 0 to 2 pass while -1 and 3 are refused; the sign is tested before the
    // cast to an unsigned type.
    if (index < 0 || static_cast<std::size_t>(index) >= taken_.size())
        OSTREL_THROW(__LINE__, record() + " is outside " + list_);
    const auto position = static_cast<std::size_t>(index);
    if (taken_[position]) OSTREL_THROW(__LINE__, record() + " is given twice");
    // Marked only after both checks, so a refused index leaves the tracker unchanged.
    taken_[position] = true;
    return position;
}

std::vector<Tensor> tensorsInIndexOrder(const std::vector<TensorArg>& records, const char* kind) {
    // There are as many positions as records and none can repeat, so a loop that finishes has
    // filled every element. Records with indexes 1, 0 come out as 0, 1.
    std::vector<Tensor> tensors(records.size());
    RecordPositions positions(records.size(), "runTensors", kind,
                              "the " + std::to_string(records.size()) + " " + kind + "s given");
    for (const TensorArg& r : records) {
        Tensor& t = tensors[positions.take(r.index)];
        t.data = r.data;
        t.shape.assign(r.shape.begin(), r.shape.end());
        t.dtype = r.dtype;
    }
    return tensors;
}

}  // namespace ostrelrt::client
