#pragma once

// The host's tensor records name their position in a list by index; a position outside the
// list, or named twice, is refused before any list is built from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrelrt/client.h"
#include "runner/tensor.h"

namespace ostrelrt::client {

// Tracks the positions named so far in a list of `count` positions.
class RecordPositions {
public:
    // `operation` ("runBuffers") and `kind` ("input") name the list in messages, which call it
    // `listPrefix`, the count, the kind in the plural and `listSuffix` ("the model's 2 inputs").
    // The texts are kept as given (string literals): a call that meets no fault builds none.
    RecordPositions(std::size_t count, const char* operation, const char* kind, const char* listPrefix,
                    const char* listSuffix);

    // The position of `index`; OstrelRTException when it lies outside the list or was named
    // before.
    std::size_t take(int32_t index);

private:
    [[noreturn]] void refuse(int line, int32_t index, bool outside) const;
    bool taken(std::size_t position) const;
    void markTaken(std::size_t position);

    static constexpr std::size_t kInline = 64;
    std::size_t count_;
    uint64_t inlineTaken_ = 0;      // lists of up to kInline positions, without allocating
    std::vector<bool> largeTaken_;  // longer lists
    const char* operation_;
    const char* kind_;
    const char* listPrefix_;
    const char* listSuffix_;
};

// runTensors' records as Tensor records at their index positions (one position per record);
// `kind` is "input" or "output". OstrelRTException for an index outside the records or named
// twice.
std::vector<Tensor> tensorsInIndexOrder(const std::vector<TensorArg>& records, const char* kind);

}  // namespace ostrelrt::client
