#include "argument_memory.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "address_space.h"
#include "vexa/emu.h"

namespace vexa::detail {

namespace {

std::string argName(uint32_t arg) { return "argument " + std::to_string(arg); }

// `what()` names the memory in the message only: every op checks its ranges, and few fail.
template <class Name>
void checkRange(const Name& what, uint64_t length, uint64_t offset, uint64_t size) {
    if (offset > length || size > length - offset) {
        throw program_error(what() + ": " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                            " outside its " + std::to_string(length) + " bytes");
    }
}

// Moves bytes between device copies (as memmove within one), the source shared with readers.
void moveDeviceBytes(buffer_storage& source, uint64_t from, buffer_storage& target, uint64_t to, uint64_t size) {
    if (size == 0) return;
    if (&source == &target) {
        std::lock_guard<std::shared_mutex> lock(source.mutex);
        std::memmove(source.device.data() + to, source.device.data() + from, size);
    } else {
        std::shared_lock<std::shared_mutex> reading(source.mutex, std::defer_lock);
        std::unique_lock<std::shared_mutex> writing(target.mutex, std::defer_lock);
        std::lock(reading, writing);
        std::memcpy(target.device.data() + to, source.device.data() + from, size);
    }
}

}  // namespace

template <class Name>
argument_memory::region argument_memory::resolveAddress(uint64_t address, const Name& holder) {
    if (address < emu::accelerator_base)
        throw program_error(holder() + ": " + hex(address) + " is no accelerator address");
    const uint64_t device = address - emu::accelerator_base;
    region r;
    r.holder = root_containing(device);
    if (!r.holder) throw program_error(holder() + ": no buffer at accelerator address " + hex(address));
    r.begin = device - r.holder->address();
    r.length = r.holder->size - r.begin;
    return r;
}

const argument_memory::region& argument_memory::resolveArg(uint32_t arg) {
    // Resolved at its first use: the ops after it look it up no more.
    if (arg < static_cast<uint32_t>(max_arguments) && resolved_[arg].holder) return resolved_[arg];
    auto it = args_.find(static_cast<int>(arg));
    if (arg >= static_cast<uint32_t>(max_arguments) || it == args_.end() || it->second.kind == emu::arg_kind::unset) {
        throw program_error(argName(arg) + " is not set");
    }
    region& r = resolved_[arg];
    const arg_value& value = it->second;
    switch (value.kind) {
        case emu::arg_kind::buffer:
            r.holder = value.buffer.lock();
            if (!r.holder)
                throw program_error(argName(arg) + ": its buffer " + std::to_string(value.buffer_id) + " is released");
            r.begin = r.holder->offset;
            r.length = r.holder->size;
            break;
        case emu::arg_kind::empty_buffer:
            throw program_error(argName(arg) + " is an empty buffer");
        default: {
            if (value.bytes.size() != 8) {
                throw program_error(argName(arg) + " holds " + std::to_string(value.bytes.size()) +
                                    " raw bytes, not an address");
            }
            uint64_t address = 0;
            for (int i = 7; i >= 0; --i) address = address << 8 | value.bytes[static_cast<std::size_t>(i)];
            r = resolveAddress(address, [arg] { return argName(arg); });
            break;
        }
    }
    return r;
}

const argument_memory::region& argument_memory::resolve(uint32_t arg, uint64_t offset, uint64_t size, uint64_t& at) {
    const region& r = resolveArg(arg);
    checkRange([arg] { return argName(arg); }, r.length, offset, size);
    at = r.begin + offset;
    return r;
}

std::vector<uint8_t> argument_memory::read(uint32_t arg, uint64_t offset, uint64_t size) {
    uint64_t at = 0;
    resolve(arg, offset, size, at);
    std::vector<uint8_t> bytes(size);
    read_to(arg, offset, size, bytes.data());
    return bytes;
}

void argument_memory::read_to(uint32_t arg, uint64_t offset, uint64_t size, uint8_t* out) {
    uint64_t at = 0;
    buffer_storage& copies = *resolve(arg, offset, size, at).holder->storage;
    std::shared_lock<std::shared_mutex> lock(copies.mutex);
    if (size > 0) std::memcpy(out, copies.device.data() + at, size);
}

void argument_memory::write(uint32_t arg, uint64_t offset, const uint8_t* data, uint64_t size) {
    uint64_t at = 0;
    buffer_storage& copies = *resolve(arg, offset, size, at).holder->storage;
    std::lock_guard<std::shared_mutex> lock(copies.mutex);
    if (size > 0) std::memcpy(copies.device.data() + at, data, size);
}

void argument_memory::check(uint32_t arg, uint64_t offset, uint64_t size) {
    uint64_t at = 0;
    resolve(arg, offset, size, at);
}

void argument_memory::copy(uint32_t srcArg, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset, uint64_t size) {
    uint64_t from = 0, to = 0;
    buffer_storage& source = *resolve(srcArg, srcOffset, size, from).holder->storage;
    buffer_storage& target = *resolve(dstArg, dstOffset, size, to).holder->storage;
    moveDeviceBytes(source, from, target, to, size);
}

void argument_memory::copy_from_address(uint64_t address, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset,
                                        uint64_t size) {
    // Resolved afresh at every op: the packet may name any buffer, not one of the arguments.
    const region source = resolveAddress(address, [] { return std::string("packet field"); });
    checkRange([address] { return "packet address " + hex(address); }, source.length, srcOffset, size);
    uint64_t to = 0;
    buffer_storage& target = *resolve(dstArg, dstOffset, size, to).holder->storage;
    moveDeviceBytes(*source.holder->storage, source.begin + srcOffset, target, to, size);
}

bool argument_memory::overlap(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint64_t size) {
    uint64_t a = 0, b = 0;
    const buffer_storage* first = resolve(argA, offsetA, size, a).holder->storage.get();
    const buffer_storage* second = resolve(argB, offsetB, size, b).holder->storage.get();
    return first == second && size > 0 && a < b + size && b < a + size;
}

bool argument_memory::visit_ranges(uint32_t argA, uint64_t offsetA, uint32_t argB, uint64_t offsetB, uint32_t argOut,
                                   uint64_t offsetOut, uint64_t size, range_visitor visit, const void* context) {
    uint64_t a = 0, b = 0, out = 0;
    buffer_storage& first = *resolve(argA, offsetA, size, a).holder->storage;
    buffer_storage& second = *resolve(argB, offsetB, size, b).holder->storage;
    buffer_storage& target = *resolve(argOut, offsetOut, size, out).holder->storage;
    if (size == 0) return true;
    const auto run = [&] {
        visit(context, first.device.data() + a, second.device.data() + b, target.device.data() + out);
    };
    // Each distinct buffer locked once, all together: the destination's alone, the sources'
    // shared with other readers.
    using reader = std::shared_lock<std::shared_mutex>;
    using writer = std::unique_lock<std::shared_mutex>;
    if (&first == &target && &second == &target) {
        writer writing(target.mutex);
        run();
    } else if (&first == &target || &second == &target) {
        reader reading((&first == &target ? second : first).mutex, std::defer_lock);
        writer writing(target.mutex, std::defer_lock);
        std::lock(reading, writing);
        run();
    } else if (&first == &second) {
        reader reading(first.mutex, std::defer_lock);
        writer writing(target.mutex, std::defer_lock);
        std::lock(reading, writing);
        run();
    } else {
        reader readingA(first.mutex, std::defer_lock), readingB(second.mutex, std::defer_lock);
        writer writing(target.mutex, std::defer_lock);
        std::lock(readingA, readingB, writing);
        run();
    }
    return true;
}

}  // namespace vexa::detail
