#include "kernel_hooks.h"

#include <atomic>
#include <map>
#include <mutex>

#include "failure.h"
#include "interpreter.h"

namespace vexa {
namespace detail {
namespace {

// `count` mirrors the map's size so that every run need not take the lock to find none.
struct hooks {
    std::atomic<std::size_t> count{0};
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
    if (all.count.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byName.find(kernel_name);
    return it == all.byName.end() ? emu::kernel_hook{} : it->second;
}

void set_kernel_hook(const std::string& kernel_name, emu::kernel_hook hook) {
    hooks& all = theHooks();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (hook) {
        all.byName[kernel_name] = std::move(hook);
    } else {
        all.byName.erase(kernel_name);
    }
    all.count.store(all.byName.size(), std::memory_order_release);
}

void clear_kernel_hooks() {
    hooks& all = theHooks();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byName.clear();
    all.count.store(0, std::memory_order_release);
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
