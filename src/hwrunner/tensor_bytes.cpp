/*
 * Derives element and byte counts from a descriptor's hardware layout, and provides addition and
 * multiplication that throw instead of wrapping.
 */
#include "hwrunner/tensor_bytes.h"

#include <limits>
#include <stdexcept>

namespace ostrelrt {

std::string tensorName(const TensorDescriptor& descriptor) {
    const json::Value* name = detail::descriptorMember(descriptor, "name");
    return name && name->IsString() ? json::asString(*name) : std::string();
}

uint64_t hwElementCount(const TensorDescriptor& descriptor) { return hwLayout(descriptor).elementCount(); }

uint64_t tensorBytes(const TensorDescriptor& descriptor) {
    // 64 bits: a bf16 tensor of 2^31 elements or more would wrap a 32-bit byte count.
    return hwElementCount(descriptor) * (hwDtype(descriptor) == "bf16" ? 2 : 1);
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what) {
    // Compares with the room left above a, since a + b would already have wrapped.
    if (b > std::numeric_limits<uint64_t>::max() - a) throw std::overflow_error(std::string(what) + " overflows");
    return a + b;
}

uint64_t checkedMul(uint64_t a, uint64_t b, const char* what) {
    // Zero is excluded before dividing. For a = 2, b may reach 2^63 - 1.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error(std::string(what) + " overflows");
    return a * b;
}

}  // namespace ostrelrt
