#pragma once

// Where a run's program comes from: the ELF file of an ext::kernel, or the instruction stream
// in the run's instruction buffer (vexa/emu.h gives both layouts).

#include <optional>
#include <vector>

#include "objects.h"

namespace vexa::detail {

// The program bytes, or nullopt when the run has none. Throws program_error for a malformed
// or released instruction stream.
std::optional<std::vector<uint8_t>> program_of(const kernel_impl& kernel, const arg_table& args);

}  // namespace vexa::detail
