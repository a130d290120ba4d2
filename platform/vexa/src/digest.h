#pragma once

#include <cstdint>
#include <vector>

#include "vexa/vexa.h"

namespace vexa::detail {

// A container's identity: the 128-bit FNV-1a digest of its bytes, most significant byte first.
uuid digest_of(const std::vector<uint8_t>& bytes);

}  // namespace vexa::detail
