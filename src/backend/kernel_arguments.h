#pragma once

// Setting a run's kernel arguments: raw values of 8 or 4 bytes, and the accelerator's view of
// a buffer's device address.

#include <vexa/vexa.h>

#include <cstdint>

namespace ostrelrt {

// The accelerator sees device memory 0x80000000 above the runtime's addresses.
inline constexpr uint64_t kAcceleratorBase = 0x80000000;

// address() + 0x80000000, or 0 for an empty buffer; failures of address() pass.
uint64_t accelerator_address(const vexa::bo& buffer);
// The same, with 0 also when address() fails with a std::exception.
uint64_t accelerator_address_or_zero(const vexa::bo& buffer);

void set_u64_arg(vexa::run& run, int index, uint64_t value);
void set_u32_arg(vexa::run& run, int index, uint32_t value);

}  // namespace ostrelrt
