#pragma once

// What kernel arguments name in device memory: a buffer argument its buffer, an 8-byte raw
// argument the root buffer holding that accelerator address from there to its end.

#include <cstdint>
#include <memory>

#include "interpreter.h"
#include "objects.h"

namespace vexa::detail {

class argument_memory : public operand_memory {
public:
    explicit argument_memory(const arg_table& args) : args_(args) {}
    std::vector<uint8_t> read(uint32_t arg, uint64_t offset, uint64_t size) override;
    void write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) override;

private:
    struct region {
        std::shared_ptr<bo_impl> holder;  // keeps the storage alive during the access
        uint64_t begin;                   // offset in the root
        uint64_t length;
    };
    region resolve(uint32_t arg, uint64_t offset, uint64_t size) const;

    const arg_table& args_;
};

}  // namespace vexa::detail
