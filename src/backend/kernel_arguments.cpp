#include "backend/kernel_arguments.h"

#include <exception>

namespace ostrelrt {

uint64_t accelerator_address(const vexa::bo& buffer) { return buffer ? buffer.address() + kAcceleratorBase : 0; }

uint64_t accelerator_address_or_zero(const vexa::bo& buffer) {
    try {
        return accelerator_address(buffer);
    } catch (const std::exception&) {
        return 0;
    }
}

// The runtime copies the bytes; the accelerator reads them little-endian, as this host stores them.
void set_u64_arg(vexa::run& run, int index, uint64_t value) { run.set_arg_at_index(index, &value, sizeof value); }

void set_u32_arg(vexa::run& run, int index, uint32_t value) { run.set_arg_at_index(index, &value, sizeof value); }

}  // namespace ostrelrt
