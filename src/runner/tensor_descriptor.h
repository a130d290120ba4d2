#pragma once

// Readers of one tensor descriptor of the partition metadata (an object of "inputs",
// "outputs", "weights" or "weightsExtend"). HWClusterParams checks every such descriptor for
// "name", "scale_factor", "cpu_format", "cpu_dtype", "hw_format" and "hw_dtype", with their
// types, before anybody reads it; the optional keys read as absent when they hold another type.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "runner/tensor_layout.h"

namespace ostrelrt {

using TensorDescriptor = json::Value::ConstObject;

// The strings of the required keys. A key that is absent or not a string (possible only on a
// descriptor HWClusterParams did not check) throws std::runtime_error ("Invalid runtime json").
std::string cpuDtype(const TensorDescriptor& descriptor);
std::string cpuFormat(const TensorDescriptor& descriptor);
std::string hwDtype(const TensorDescriptor& descriptor);
std::string hwFormat(const TensorDescriptor& descriptor);

// A layout of `format` whose shape is the integer array `key`, each entry's low 32 bits. An
// absent key, or one that is not an array of integers, gives an empty shape.
TensorLayout readLayout(const TensorDescriptor& descriptor, const std::string& format, const char* key);
TensorLayout cpuLayout(const TensorDescriptor& descriptor);  // "cpu_format", "cpu_shape"
TensorLayout hwLayout(const TensorDescriptor& descriptor);   // "hw_format", "hw_shape"

// "scale_factor" as a double (integers converted); 0.0 when absent.
double scaleFactor(const TensorDescriptor& descriptor);
// "zero_point" as a signed 32-bit integer; 0 when absent.
int zeroPoint(const TensorDescriptor& descriptor);
// "op_name"; "UNKNOWN" when absent.
std::string opName(const TensorDescriptor& descriptor);
// Element `index` of the "wts_name" array; empty when absent, past the end or not a string.
std::string wtsName(const TensorDescriptor& descriptor, uint32_t index);

namespace detail {
// The member `key` of `descriptor`, or null.
const json::Value* descriptorMember(const TensorDescriptor& descriptor, const char* key);
// Shape entries of an array of integers (low 32 bits each); false for any other value.
bool readShape(const json::Value& value, std::vector<uint32_t>& shape);
}  // namespace detail

}  // namespace ostrelrt
