/*
 * Turns a kernel argument with an offset and size into bytes of a buffer's device copy. Reads and
 * writes share one resolve step, which finds the buffer, checks the range and returns a handle
 * that owns it. The bytes are then copied under the storage mutex, so a sync of the same storage
 * cannot interleave.
 */
#include "argument_memory.h"

#include <cstring>
#include <string>

#include "address_space.h"
#include "vexa/emu.h"

namespace vexa::detail {

argument_memory::region argument_memory::resolve(uint32_t arg, uint64_t offset, uint64_t size) const {
    const std::string name = "argument " + std::to_string(arg);
    auto it = args_.find(static_cast<int>(arg));
    // An index of 2^31 or more turns negative in the cast above, so the unsigned value is tested
    // as well.
    if (arg >= static_cast<uint32_t>(max_arguments) || it == args_.end() || it->second.kind == emu::arg_kind::unset) {
        throw program_error(name + " is not set");
    }
    const arg_value& value = it->second;
    region r{};
    switch (value.kind) {
        case emu::arg_kind::buffer:
            r.holder = value.buffer.lock();
            if (!r.holder)
                throw program_error(name + ": its buffer " + std::to_string(value.buffer_id) + " is released");
            // A sub-buffer shares its root's storage, so its offset there is where the region
            // starts.
            r.begin = r.holder->offset;
            r.length = r.holder->size;
            break;
        case emu::arg_kind::empty_buffer:
            throw program_error(name + " is an empty buffer");
        default: {
            if (value.bytes.size() != 8) {
                throw program_error(name + " holds " + std::to_string(value.bytes.size()) +
                                    " raw bytes, not an address");
            }
            uint64_t address = 0;
            // The bytes are little-endian and taken from the last to the first: 00 10 followed by
            // six zero bytes gives 0x1000.
            for (int i = 7; i >= 0; --i) address = address << 8 | value.bytes[static_cast<std::size_t>(i)];
            if (address < emu::accelerator_base)
                throw program_error(name + ": " + hex(address) + " is no accelerator address");
            uint64_t device = address - emu::accelerator_base;
            r.holder = root_containing(device);
            if (!r.holder) throw program_error(name + ": no buffer at accelerator address " + hex(address));
            r.begin = device - r.holder->address();
            // The region runs to the root's end: an address at byte 60 of a 100-byte root leaves
            // 40. An address exactly at the end leaves 0, so only an empty access at offset 0
            // passes the check below.
            r.length = r.holder->size - r.begin;
            break;
        }
    }
    if (offset > r.length || size > r.length - offset) {
        throw program_error(name + ": " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                            " outside its " + std::to_string(r.length) + " bytes");
    }
    return r;
}

std::vector<uint8_t> argument_memory::read(uint32_t arg, uint64_t offset, uint64_t size) {
    region r = resolve(arg, offset, size);
    buffer_storage& copies = *r.holder->storage;
    std::vector<uint8_t> bytes(size);
    // Declared after r, so the mutex is released before r can drop the last handle to the storage
    // that contains it.
    std::lock_guard<std::mutex> lock(copies.mutex);
    if (size > 0) std::memcpy(bytes.data(), copies.device.data() + r.begin + offset, size);
    return bytes;
}

void argument_memory::write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) {
    region r = resolve(arg, offset, size);
    buffer_storage& copies = *r.holder->storage;
    std::lock_guard<std::mutex> lock(copies.mutex);
    if (size > 0) std::memcpy(copies.device.data() + r.begin + offset, data, size);
}

}  // namespace vexa::detail
