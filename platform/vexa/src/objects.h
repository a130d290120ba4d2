#pragma once

// The objects behind the handles of vexa/vexa.h. Handles share them through std::shared_ptr;
// an object's destructor logs its release.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "injection.h"
#include "live_count.h"
#include "vexa/emu.h"
#include "vexa/vexa.h"
#include "zeroed_bytes.h"

namespace vexa::detail {

// Kernel arguments are numbered 0 to max_arguments - 1.
constexpr int max_arguments = 64;

struct device_impl {
    counted tag{object_kind::device};
    unsigned index = 0;
    std::mutex mutex;  // guards registered
    std::vector<uuid> registered;
    ~device_impl();
};

struct vexbin_impl {
    counted tag{object_kind::vexbin};
    std::string path;
    uuid digest;
    ~vexbin_impl();
};

// Objects that runs on different threads lock side by side start on cache lines of their own:
// made one after another, they would otherwise share lines, and every lock would move them.
constexpr std::size_t lock_alignment = 128;

struct submission;  // context_turn.h

// The work submitted to one context and not yet started, in submission order, and whether a
// thread is working through it (context_turn.h).
struct submission_queue {
    std::mutex mutex;
    std::deque<submission*> waiting;
    bool working = false;
};

struct hw_context_impl {
    counted tag{object_kind::hw_context};
    submission_queue submissions;
    std::shared_ptr<device_impl> device;
    uuid container;
    std::map<std::string, uint32_t> qos;
    ~hw_context_impl();
};

struct elf_impl {
    counted tag{object_kind::elf};
    std::string path;
    std::vector<uint8_t> bytes;  // the whole file, magic included
    ~elf_impl();
};

struct module_impl {
    counted tag{object_kind::module};
    std::shared_ptr<elf_impl> elf;
    ~module_impl();
};

struct kernel_impl {
    counted tag{object_kind::kernel};
    std::shared_ptr<hw_context_impl> context;
    std::string name;
    std::shared_ptr<module_impl> module;  // set for an ext::kernel
    ~kernel_impl();
};

// The two copies of one root buffer and its place in device memory. The mutex guards both
// copies against concurrent runtime calls and accelerator work (not against map() users);
// accelerator reads share it, so that runs on several threads read one buffer (weights, a
// program) at once.
struct alignas(lock_alignment) buffer_storage {
    // Reserves device memory, then makes both copies; throws (naming `op`) over the limit, and
    // std::bad_alloc when the host cannot hold the copies.
    buffer_storage(std::size_t bytes, const char* op);
    ~buffer_storage();
    buffer_storage(const buffer_storage&) = delete;
    buffer_storage& operator=(const buffer_storage&) = delete;

    std::shared_mutex mutex;
    zeroed_bytes host;
    zeroed_bytes device;
    uint64_t address = 0;
};

struct bo_impl {
    counted tag{object_kind::buffer};
    std::shared_ptr<device_impl> device;
    std::shared_ptr<hw_context_impl> context;  // null for an ext::bo and its sub-buffers
    std::shared_ptr<buffer_storage> storage;
    std::shared_ptr<bo_impl> parent;  // set for a sub-buffer; keeps it alive
    std::size_t offset = 0;           // in the root
    std::size_t size = 0;
    uint32_t flags = 0;
    int group = 0;
    const char* kind = "";  // "context", "device" or "sub"
    uint64_t address() const noexcept { return storage->address + offset; }
    bool is_root() const noexcept { return parent == nullptr; }
    ~bo_impl();
};

struct arg_value {
    emu::arg_kind kind = emu::arg_kind::unset;
    std::weak_ptr<bo_impl> buffer;  // a run does not keep its buffers alive
    uint64_t buffer_id = 0;
    uint64_t address = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> bytes;
};
using arg_table = std::map<int, arg_value>;

struct alignas(lock_alignment) run_impl {
    counted tag{object_kind::run};
    std::shared_ptr<kernel_impl> kernel;
    std::mutex mutex;  // guards args and executed
    arg_table args;
    // The arguments as executions see them: made from args at the first execution after a
    // change, then shared by every execution until the next change, so that a run in steady
    // state copies no table.
    std::shared_ptr<const arg_table> executed;
    ~run_impl();
};

struct alignas(lock_alignment) runlist_impl {
    enum class phase { idle, executing, finished };
    struct outcome {
        kds_cmd_state state = KDS_CMD_STATE_COMPLETED;
        std::shared_ptr<run_impl> run;  // the run that did not complete
        std::string message;
    };

    counted tag{object_kind::runlist};
    std::shared_ptr<hw_context_impl> context;
    std::mutex mutex;  // guards everything below
    std::condition_variable finished;
    // Changed only while idle: an execution reads it without the lock.
    std::vector<std::shared_ptr<run_impl>> runs;
    phase state = phase::idle;
    outcome result;
    ~runlist_impl();
};

// The library's way into handles: their objects, and handles made from objects.
struct access {
    template <class Handle>
    static const auto& impl(const Handle& h) noexcept {
        return h.impl_;
    }
    template <class Handle, class Impl>
    static Handle make(std::shared_ptr<Impl> object) {
        Handle h;
        h.impl_ = std::move(object);
        return h;
    }
    template <class Handle, class Impl>
    static void set(Handle& h, std::shared_ptr<Impl> object) {
        h.impl_ = std::move(object);
    }
};

// The start of every operation on a handle: refuses an empty one, then gives an injected
// failure its chance.
template <class Handle>
const auto& enter(const Handle& h, const char* op) {
    const auto& object = access::impl(h);
    if (!object) fail(op, "empty handle");
    check_injected(op);
    return object;
}

}  // namespace vexa::detail
