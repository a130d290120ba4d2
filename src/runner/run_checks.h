#pragma once

// The checks every run path makes before it converts or executes anything: each caller tensor
// against the size its descriptor gives it, so that no path reads or writes past a caller
// buffer or a staging buffer; and the texts the paths use to reject descriptors whose shapes
// cannot describe one tensor in two layouts.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt {

enum class TensorSide { Input, Output };

// "Input 3" or "Output 0".
std::string tensorLabel(TensorSide side, uint32_t index);

// One caller tensor: its buffer, its element count and the count its descriptor allows.
struct CallerTensorCheck {
    TensorSide side = TensorSide::Input;
    uint32_t index = 0;
    const void* data = nullptr;
    uint64_t received = 0;
    uint64_t expected = 0;
    bool atMost = false;  // fewer elements than `expected` are allowed too
};

// Throws OstrelRTException at the first tensor that does not fit:
//   "Input 1 number of elements mismatch: received 100 expected 96"
//   "Output 0 number of elements mismatch: received 1200 expected at most 1000"
//   "Input 0 has no data" (a null buffer for a tensor of one element or more)
void checkCallerTensors(const std::vector<CallerTensorCheck>& tensors);
void checkCallerTensor(const CallerTensorCheck& tensor);

// The descriptor faults, as OstrelRTException. `layouts` names the pair, e.g. "NCHW to NHWC".
[[noreturn]] void throwExtentTooSmall(TensorSide side, uint32_t index, char letter, uint64_t hardwareExtent,
                                      uint64_t cpuExtent);
[[noreturn]] void throwCannotRelayout(TensorSide side, uint32_t index, const std::string& from, const std::string& to);
[[noreturn]] void throwStagedCountMismatch(TensorSide side, uint32_t index, uint64_t staged, uint64_t hardware);
[[noreturn]] void throwShapeDoesNotFitFormat(TensorSide side, uint32_t index, const char* which,
                                             const std::string& format, const std::vector<uint32_t>& shape);
[[noreturn]] void throwHardwareTooSmall(TensorSide side, uint32_t index, uint64_t hardwareCount, uint64_t cpuCount);

}  // namespace ostrelrt
