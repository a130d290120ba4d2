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

// The memory of kernel arguments: the device copies, bounds-checked. Every call throws
// program_error for an argument that names no memory or a range outside it.
class operand_memory {
public:
    virtual ~operand_memory() = default;
    virtual std::vector<uint8_t> read(uint32_t arg, uint64_t offset, uint64_t size) = 0;
    virtual void write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) = 0;

    // The ops' own access, which allocates nothing: checks a range without touching it, reads
    // into the caller's storage, moves bytes as memmove would, and tells whether two ranges
    // share bytes (the element ops then read their sources whole before they write).
    virtual void check(uint32_t arg, uint64_t offset, uint64_t size);
    virtual void read_to(uint32_t arg, uint64_t offset, uint64_t size, uint8_t* out);
    virtual void copy(uint32_t srcArg, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset, uint64_t size);
    virtual bool overlap(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint64_t size);
    // COPY_VIA_PACKET's source: `address` is an accelerator address taken from a control
    // packet, naming memory as an 8-byte raw argument holding it would (from there to the end
    // of its root buffer); copies `size` bytes at `srcOffset` in that memory to the destination
    // operand, as memmove would. program_error when the address names no live buffer or either
    // range lies outside.
    virtual void copy_from_address(uint64_t address, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset,
                                   uint64_t size) = 0;

    // The element ops' direct access: calls `visit(context, a, b, out)` with the device bytes of
    // three ranges of `size` bytes (a destination that overlaps a source lies exactly on it),
    // under their buffers' locks, so that an op need not copy them through blocks. False, having
    // done nothing, when this memory gives no such access.
    using range_visitor = void (*)(const void* context, const uint8_t* a, const uint8_t* b, uint8_t* out);
    virtual bool visit_ranges(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint32_t argOut,
                              uint64_t offsetOut, uint64_t size, range_visitor visit, const void* context);
};

// Decodes the whole program first (a malformed one does nothing), then runs its ops in order.
void interpret(const uint8_t* program, std::size_t size, operand_memory& memory);

}  // namespace vexa::detail
