#pragma once

// The accelerator's instruction set (vexa/emu.h): decodes a program and runs its ops over the
// memory that kernel arguments name.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vexa::detail {

// A program or operand the accelerator cannot carry out; the run ends in the error state.
struct program_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The memory of kernel arguments: the device copies, bounds-checked. Both calls throw
// program_error for an argument that names no memory or a range outside it.
class operand_memory {
public:
    virtual ~operand_memory() = default;
    virtual std::vector<uint8_t> read(uint32_t arg, uint64_t offset, uint64_t size) = 0;
    virtual void write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) = 0;
};

// Decodes the whole program first (a malformed one does nothing), then runs its ops in order.
void interpret(const uint8_t* program, std::size_t size, operand_memory& memory);

}  // namespace vexa::detail
