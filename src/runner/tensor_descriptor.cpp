/*
 * Pulls typed values out of a JSON object through one look-up that gives null for a missing key.
 * The four dtype and format readers throw when their key is missing or is not a string, whereas
 * the other readers fall back to a default. The layout builders combine both: the format is
 * required, but a shape that cannot be read is left empty, which makes a layout of one element.
 */
#include "runner/tensor_descriptor.h"

#include <stdexcept>

namespace ostrelrt {

namespace detail {

const json::Value* descriptorMember(const TensorDescriptor& descriptor, const char* key) {
    auto it = descriptor.FindMember(key);
    return it == descriptor.MemberEnd() ? nullptr : &it->value;
}

bool readShape(const json::Value& value, std::vector<uint32_t>& shape) {
    shape.clear();
    if (!value.IsArray()) return false;
    shape.reserve(value.Size());
    for (const json::Value& item : value.GetArray()) {
        if (item.IsUint64()) {
            shape.push_back(static_cast<uint32_t>(item.GetUint64()));
        } else if (item.IsInt64()) {
            // Only negative integers get here, and the cast wraps them: -1 becomes 4294967295.
            shape.push_back(static_cast<uint32_t>(item.GetInt64()));
        } else {
            // Drops the entries read so far, so a mixed array such as [2, 3, "x"] gives an empty
            // shape and not the prefix 2, 3.
            shape.clear();
            return false;
        }
    }
    return true;
}

}  // namespace detail

namespace {

std::string requiredString(const TensorDescriptor& descriptor, const char* key) {
    const json::Value* v = detail::descriptorMember(descriptor, key);
    if (!v || !v->IsString()) throw std::runtime_error("Invalid runtime json");
    return json::asString(*v);
}

}  // namespace

std::string cpuDtype(const TensorDescriptor& descriptor) { return requiredString(descriptor, "cpu_dtype"); }
std::string cpuFormat(const TensorDescriptor& descriptor) { return requiredString(descriptor, "cpu_format"); }
std::string hwDtype(const TensorDescriptor& descriptor) { return requiredString(descriptor, "hw_dtype"); }
std::string hwFormat(const TensorDescriptor& descriptor) { return requiredString(descriptor, "hw_format"); }

TensorLayout readLayout(const TensorDescriptor& descriptor, const std::string& format, const char* key) {
    std::vector<uint32_t> shape;
    // The result can be ignored because a failed read leaves the shape empty, the same as an
    // absent key.
    if (const json::Value* v = detail::descriptorMember(descriptor, key)) detail::readShape(*v, shape);
    return TensorLayout(format, shape);
}

TensorLayout cpuLayout(const TensorDescriptor& descriptor) {
    return readLayout(descriptor, cpuFormat(descriptor), "cpu_shape");
}

TensorLayout hwLayout(const TensorDescriptor& descriptor) {
    return readLayout(descriptor, hwFormat(descriptor), "hw_shape");
}

double scaleFactor(const TensorDescriptor& descriptor) {
    const json::Value* v = detail::descriptorMember(descriptor, "scale_factor");
    return v && v->IsNumber() ? v->GetDouble() : 0.0;
}

int zeroPoint(const TensorDescriptor& descriptor) {
    const json::Value* v = detail::descriptorMember(descriptor, "zero_point");
    // A number with a fraction or outside the 32-bit range fails IsInt and also reads as 0.
    return v && v->IsInt() ? v->GetInt() : 0;
}

std::string opName(const TensorDescriptor& descriptor) {
    const json::Value* v = detail::descriptorMember(descriptor, "op_name");
    return v && v->IsString() ? json::asString(*v) : std::string("UNKNOWN");
}

std::string wtsName(const TensorDescriptor& descriptor, uint32_t index) {
    const json::Value* v = detail::descriptorMember(descriptor, "wts_name");
    // The index is tested before the element access, which requires it to be within the array.
    if (!v || !v->IsArray() || index >= v->Size()) return {};
    const json::Value& name = (*v)[index];
    return name.IsString() ? json::asString(name) : std::string();
}

}  // namespace ostrelrt
