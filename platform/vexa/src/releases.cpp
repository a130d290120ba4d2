// Every runtime object logs its release; buffers also give back their device memory and leave
// the address lookup.

#include <new>

#include "address_space.h"
#include "event_log.h"
#include "objects.h"
#include "registry.h"

namespace vexa::detail {

// The destructor bodies here run before any member is destroyed, so the tag and the other fields
// they read are still valid.
device_impl::~device_impl() { log_event(make_event("device::release", tag.id())); }
vexbin_impl::~vexbin_impl() { log_event(make_event("vexbin::release", tag.id())); }
hw_context_impl::~hw_context_impl() { log_event(make_event("hw_context::release", tag.id())); }
elf_impl::~elf_impl() { log_event(make_event("elf::release", tag.id())); }
module_impl::~module_impl() { log_event(make_event("module::release", tag.id())); }

// A kernel with a module logs under the ext::kernel name, one without under the plain kernel name.
kernel_impl::~kernel_impl() { log_event(make_event(module ? "ext::kernel::release" : "kernel::release", tag.id())); }

// The device refuses what it cannot hold before the host pays for either copy.
buffer_storage::buffer_storage(std::size_t bytes, const char* op) : address(reserve_device_memory(bytes, op)) {
    try {
        host.resize(bytes);
        device.resize(bytes);
    } catch (...) {
        release_device_memory(bytes);
        throw std::bad_alloc();
    }
}

buffer_storage::~buffer_storage() { release_device_memory(host.size()); }

bo_impl::~bo_impl() {
    // Without storage the buffer gets no release event, and neither the registry nor the address
    // lookup is touched.
    if (!storage) return;  // never fully made
    // The event's target is the parent's id, or 0 for a buffer without one.
    emu::event e = make_event("bo::release", tag.id(), parent ? parent->tag.id() : 0);
    e.address = address();
    e.size = size;
    log_event(std::move(e));
    buffer_registry().remove(tag.id());
    // Only a root takes its address out of the lookup; releasing a sub-buffer leaves the lookup as
    // it is.
    if (is_root()) unregister_root(address());
}

run_impl::~run_impl() {
    log_event(make_event("run::release", tag.id()));
    run_registry().remove(tag.id());
}

runlist_impl::~runlist_impl() {
    log_event(make_event("runlist::release", tag.id()));
    runlist_registry().remove(tag.id());
}

}  // namespace vexa::detail
