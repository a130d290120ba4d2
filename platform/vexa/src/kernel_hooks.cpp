/*
 * Keeps a process-wide table of hooks by kernel name, and gives a running hook access to argument
 * memory. Reads and writes of a kernel_call go straight to its operand_memory, so they obey the
 * same bounds checks as interpreted ops.
 */
#include "kernel_hooks.h"

#include <map>
#include <mutex>

#include "failure.h"
#include "interpreter.h"

namespace vexa {
namespace detail {
namespace {

struct hooks {
    std::mutex mutex;
    std::map<std::string, emu::kernel_hook> byName;
};

hooks& theHooks() {
    static hooks* all = new hooks;
    return *all;
}

}  // namespace

emu::kernel_hook find_kernel_hook(const std::string& kernel_name) {
    hooks& all = theHooks();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byName.find(kernel_name);
    // Returned by value, so the caller can run the hook without the lock, and replacing or
    // clearing the entry meanwhile does not affect it.
    return it == all.byName.end() ? emu::kernel_hook{} : it->second;
}

void set_kernel_hook(const std::string& kernel_name, emu::kernel_hook hook) {
    hooks& all = theHooks();
    std::lock_guard<std::mutex> lock(all.mutex);
    // An empty hook removes the entry, so the table never stores an empty one.
    if (hook) {
        all.byName[kernel_name] = std::move(hook);
    } else {
        all.byName.erase(kernel_name);
    }
}

void clear_kernel_hooks() {
    hooks& all = theHooks();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byName.clear();
}

}  // namespace detail

namespace emu {

std::vector<uint8_t> kernel_call::read(uint32_t arg, std::size_t offset, std::size_t size) const {
    return memory_->read(arg, offset, size);
}

void kernel_call::write(uint32_t arg, std::size_t offset, const void* data, std::size_t size) const {
    // Null is accepted when there is nothing to write.
    if (size > 0 && !data) detail::fail("emu::kernel_call::write", "null data");
    memory_->write(arg, offset, static_cast<const uint8_t*>(data), size);
}

}  // namespace emu
}  // namespace vexa
