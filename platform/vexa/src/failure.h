#pragma once

// How the runtime's operations fail: every text names the operation first, so a failure deep
// in a caller still says which device call refused.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexa::detail {

[[noreturn]] inline void fail(const std::string& op, const std::string& detail) {
    throw std::runtime_error("vexa::" + op + ": " + detail);
}

}  // namespace vexa::detail

namespace vexa::detail {

inline std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

}  // namespace vexa::detail
