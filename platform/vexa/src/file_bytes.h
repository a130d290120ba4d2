#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::detail {

// The whole file; throws (naming `op`) when it cannot be opened or read.
std::vector<uint8_t> read_file(const std::string& path, const char* op);

}  // namespace vexa::detail
