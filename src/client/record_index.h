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
    // `operation` ("runBuffers"), `kind` ("input") and `list` ("the model's 2 inputs") name
    // the list in messages.
    RecordPositions(std::size_t count, std::string operation, std::string kind, std::string list);

    // The position of `index`; OstrelRTException when it lies outside the list or was named
    // before.
    std::size_t take(int32_t index);

private:
    std::vector<bool> taken_;
    std::string operation_;
    std::string kind_;
    std::string list_;
};

// runTensors' records as Tensor records at their index positions (one position per record);
// `kind` is "input" or "output". OstrelRTException for an index outside the records or named
// twice.
std::vector<Tensor> tensorsInIndexOrder(const std::vector<TensorArg>& records, const char* kind);

}  // namespace ostrelrt::client
