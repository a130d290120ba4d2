#pragma once

// Sizes of the partition's tensors as the device holds them.

#include <cstdint>
#include <string>

#include "runner/tensor_descriptor.h"

namespace ostrelrt {

// The descriptor's "name" (checked by HWClusterParams); empty when it is not a string.
std::string tensorName(const TensorDescriptor& descriptor);

// Element count of the descriptor's hardware layout.
uint64_t hwElementCount(const TensorDescriptor& descriptor);

// Bytes of the hardware tensor: 2 per element when "hw_dtype" is exactly "bf16", else 1.
uint64_t tensorBytes(const TensorDescriptor& descriptor);

// a + b, or std::overflow_error naming `what` when the sum does not fit 64 bits.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what);
// a * b likewise.
uint64_t checkedMul(uint64_t a, uint64_t b, const char* what);

}  // namespace ostrelrt
