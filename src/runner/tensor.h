#pragma once

// The record custom-operator entries receive: a tensor that borrows its elements.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt {

struct Tensor {
    void* data = nullptr;        // first element; not owned
    std::vector<int64_t> shape;  // outermost first
    std::string dtype;           // "fp32", "bf16" or "int8"
};

// A custom-operator entry ("preprocess", "postprocess", "initialize_weights") resolved from its
// library: inputs first, outputs second; it works on the tensors' data in place.
using OpFn = void (*)(std::vector<Tensor>& inputs, std::vector<Tensor>& outputs);

}  // namespace ostrelrt
