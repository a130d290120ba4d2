#pragma once

// Where a run's program comes from: the ELF file of an ext::kernel, or the instruction stream
// in the run's instruction buffer (vexa/emu.h gives both layouts).

#include <vector>

#include "objects.h"

namespace vexa::detail {

// The program bytes, none for an empty payload. Throws program_error for a plain kernel's run
// without an instruction buffer or with a malformed or released one, or whose operation code
// (argument 0) or word count (argument 2) does not fit its stream.
std::vector<uint8_t> program_of(const kernel_impl& kernel, const arg_table& args);

}  // namespace vexa::detail
