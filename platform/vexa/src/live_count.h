#pragma once

// Counters of live runtime objects, one per kind, and the ids that name objects in the log.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vexa::detail {

enum class object_kind { device, vexbin, hw_context, kernel, elf, module, buffer, run, runlist, count };

uint64_t next_object_id();

// A member of every runtime object: gives it its id and counts it while it lives.
class counted {
public:
    explicit counted(object_kind kind);
    ~counted();
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
    uint64_t id() const noexcept { return id_; }

private:
    object_kind kind_;
    uint64_t id_;
};

std::size_t live_count(object_kind kind);

}  // namespace vexa::detail
