#include "address_space.h"

#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "failure.h"
#include "objects.h"

namespace vexa::detail {
namespace {

constexpr uint64_t firstAddress = 0x100000000;  // above 4 GiB: a truncated address shows
constexpr uint64_t pageSize = 4096;
constexpr uint64_t defaultLimit = uint64_t{2} << 30;

// Runs look roots up for every raw argument; only allocations and releases change the map.
struct address_space {
    std::shared_mutex mutex;
    uint64_t next = firstAddress;
    uint64_t inUse = 0;
    uint64_t limit = defaultLimit;
    // Weak, so that the map does not keep a buffer alive.
    std::map<uint64_t, std::weak_ptr<bo_impl>> roots;  // by address
};

address_space& theSpace() {
    // Allocated once and not deleted, so a buffer that goes away during static destruction still
    // finds a live mutex and map.
    static address_space* space = new address_space;
    return *space;
}

uint64_t roundUpToPage(uint64_t n) { return (n + pageSize - 1) / pageSize * pageSize; }

}  // namespace

uint64_t reserve_device_memory(std::size_t bytes, const char* op) {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    if (bytes > space.limit - space.inUse) {
        fail(op, "out of device memory: " + std::to_string(bytes) + " bytes asked, " +
                     std::to_string(space.limit - space.inUse) + " of " + std::to_string(space.limit) + " free");
    }
    uint64_t address = space.next;
    space.next = roundUpToPage(address + bytes) + pageSize;
    space.inUse += bytes;
    return address;
}

void release_device_memory(std::size_t bytes) {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    space.inUse -= bytes;
}

uint64_t device_memory_in_use() {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    return space.inUse;
}

void set_memory_limit(uint64_t bytes) {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    space.limit = bytes;
}

uint64_t memory_limit() {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    return space.limit;
}

void restore_memory_limit() { set_memory_limit(defaultLimit); }

void register_root(const std::shared_ptr<bo_impl>& root) {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    space.roots[root->address()] = root;
}

void unregister_root(uint64_t address) {
    address_space& space = theSpace();
    std::lock_guard<std::shared_mutex> lock(space.mutex);
    space.roots.erase(address);
}

std::shared_ptr<bo_impl> root_containing(uint64_t device_address) {
    // Dropping the last handle of a buffer unregisters it, which takes the lock: let go of the
    // lock before `root` can go.
    std::shared_ptr<bo_impl> root;
    {
        address_space& space = theSpace();
        std::shared_lock<std::shared_mutex> lock(space.mutex);
        auto it = space.roots.upper_bound(device_address);
        if (it == space.roots.begin()) return nullptr;
        root = std::prev(it)->second.lock();
    }
    if (!root || device_address - root->address() > root->size) return nullptr;
    return root;
}

}  // namespace vexa::detail
