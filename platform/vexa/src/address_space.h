#pragma once

// Device memory: addresses of root buffers (unique, 4096-aligned, never reused, with a free
// page between buffers so an overrun through an address lands in no buffer), the memory limit,
// and the lookup of a device address.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexa::detail {

struct bo_impl;

// Takes `bytes` of device memory and returns their address; throws (naming `op`) beyond the limit.
uint64_t reserve_device_memory(std::size_t bytes, const char* op);
void release_device_memory(std::size_t bytes);
uint64_t device_memory_in_use();
void set_memory_limit(uint64_t bytes);
uint64_t memory_limit();
void restore_memory_limit();

void register_root(const std::shared_ptr<bo_impl>& root);
void unregister_root(uint64_t address);
// The live root buffer whose bytes hold `device_address` (its end counts, so that an empty
// range at a buffer's end resolves); null when none.
std::shared_ptr<bo_impl> root_containing(uint64_t device_address);

}  // namespace vexa::detail
