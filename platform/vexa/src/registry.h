#pragma once

// Live objects of one kind by id, for the inspection calls of vexa/emu.h. Entries are weak:
// the registry never keeps an object alive.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa::detail {

struct bo_impl;
struct run_impl;
struct runlist_impl;

template <class Impl>
class registry {
public:
    void add(uint64_t id, const std::shared_ptr<Impl>& object) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[id] = object;
    }
    void remove(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.erase(id);
    }
    // In creation order (ids grow).
    std::vector<std::shared_ptr<Impl>> live() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Impl>> result;
        for (const auto& item : items_) {
            if (auto object = item.second.lock()) result.push_back(std::move(object));
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::weak_ptr<Impl>> items_;
};

registry<bo_impl>& buffer_registry();
registry<run_impl>& run_registry();
registry<runlist_impl>& runlist_registry();

}  // namespace vexa::detail
