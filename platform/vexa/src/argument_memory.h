#pragma once

// What kernel arguments name in device memory: a buffer argument its buffer, an 8-byte raw
// argument the root buffer holding that accelerator address from there to its end.

#include <array>
#include <cstdint>
#include <memory>

#include "interpreter.h"
#include "objects.h"

namespace vexa::detail {

// For one execution of a run. Each argument is resolved once, at its first use, and its
// buffer kept alive until the execution ends, so the ops neither search the address space
// again nor take its lock.
class argument_memory : public operand_memory {
public:
    explicit argument_memory(const arg_table& args) : args_(args) {}
    std::vector<uint8_t> read(uint32_t arg, uint64_t offset, uint64_t size) override;
    void write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) override;
    void check(uint32_t arg, uint64_t offset, uint64_t size) override;
    void read_to(uint32_t arg, uint64_t offset, uint64_t size, uint8_t* out) override;
    void copy(uint32_t srcArg, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset, uint64_t size) override;
    bool overlap(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint64_t size) override;
    void copy_from_address(uint64_t address, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset,
                           uint64_t size) override;
    bool visit_ranges(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint32_t argOut,
                      uint64_t offsetOut, uint64_t size, range_visitor visit, const void* context) override;

private:
    struct region {
        std::shared_ptr<bo_impl> holder;  // keeps the storage alive during the access
        uint64_t begin = 0;               // offset in the root
        uint64_t length = 0;
    };
    const region& resolveArg(uint32_t arg);
    // The memory an accelerator address names: from it to the end of its root buffer.
    // `holder()` names where the address came from, in the messages only.
    template <class Name>
    static region resolveAddress(uint64_t address, const Name& holder);
    // The argument's region, with the range checked; `at` is the range's offset in the root.
    const region& resolve(uint32_t arg, uint64_t offset, uint64_t size, uint64_t& at);

    const arg_table& args_;
    std::array<region, max_arguments> resolved_{};
};

}  // namespace vexa::detail
