#pragma once

// Kernel hooks of tests (vexa/emu.h): a hook runs in place of the interpreter for its kernel name.

#include <string>

#include "vexa/emu.h"

namespace vexa::detail {

emu::kernel_hook find_kernel_hook(const std::string& kernel_name);  // empty when none
void set_kernel_hook(const std::string& kernel_name, emu::kernel_hook hook);
void clear_kernel_hooks();

}  // namespace vexa::detail
