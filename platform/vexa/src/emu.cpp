// Inspection and control for tests (vexa/emu.h).

#include "vexa/emu.h"

#include <cstring>

#include "address_space.h"
#include "context_turn.h"
#include "event_log.h"
#include "ini.h"
#include "injection.h"
#include "kernel_hooks.h"
#include "objects.h"
#include "registry.h"

namespace vexa::emu {

using detail::access;

namespace {

// Gives 0 for an empty handle, where need() throws.
template <class Handle>
uint64_t idOf(const Handle& h) {
    const auto& object = access::impl(h);
    return object ? object->tag.id() : 0;
}

// Throws in the name of `op` for an empty handle, so callers can dereference the result without a
// test of their own.
template <class Handle>
const auto& need(const Handle& h, const char* op) {
    const auto& object = access::impl(h);
    if (!object) detail::fail(op, "empty handle");
    return object;
}

template <class Handle, class Impl>
std::vector<Handle> handles(const std::vector<std::shared_ptr<Impl>>& objects) {
    std::vector<Handle> result;
    for (const auto& object : objects) result.push_back(access::make<Handle>(object));
    return result;
}

}  // namespace

uint64_t id(const device& x) { return idOf(x); }
uint64_t id(const vexbin& x) { return idOf(x); }
uint64_t id(const hw_context& x) { return idOf(x); }
uint64_t id(const kernel& x) { return idOf(x); }
uint64_t id(const elf& x) { return idOf(x); }
uint64_t id(const module& x) { return idOf(x); }
uint64_t id(const bo& x) { return idOf(x); }
uint64_t id(const run& x) { return idOf(x); }
uint64_t id(const runlist& x) { return idOf(x); }

buffer_info info(const bo& buffer) {
    const auto& b = need(buffer, "emu::info");
    buffer_info result;
    result.id = b->tag.id();
    // Sub-buffers may be nested, so the walk goes up until no parent is left. A buffer without a
    // parent is its own root, and its root_id equals its id.
    const detail::bo_impl* root = b.get();
    while (root->parent) root = root->parent.get();
    result.root_id = root->tag.id();
    result.address = b->address();
    result.size = b->size;
    result.offset = b->offset;
    result.flags = b->flags;
    result.group = b->group;
    result.kind = b->kind;
    return result;
}

// Matches start addresses only, so an address inside a buffer finds nothing and gives an empty
// handle. If several live buffers start at the same address, the first one the registry lists is
// returned.
bo buffer_at(uint64_t device_address) {
    for (const auto& b : detail::buffer_registry().live()) {
        if (b->address() == device_address) return access::make<bo>(b);
    }
    return {};
}

std::vector<uint8_t> host_bytes(const bo& buffer) {
    const auto& b = need(buffer, "emu::host_bytes");
    // lock_guard takes the shared mutex exclusively. The returned vector is built before the lock
    // is released, so the copy cannot mix bytes from before and after another holder's write.
    std::lock_guard<std::shared_mutex> lock(b->storage->mutex);
    const uint8_t* start = b->storage->host.data() + b->offset;
    return {start, start + b->size};
}

// Reads the storage's device array, which is separate from the host array that host_bytes reads,
// so the two can differ for the same buffer.
std::vector<uint8_t> device_bytes(const bo& buffer) {
    const auto& b = need(buffer, "emu::device_bytes");
    std::lock_guard<std::shared_mutex> lock(b->storage->mutex);
    const uint8_t* start = b->storage->device.data() + b->offset;
    return {start, start + b->size};
}

void set_device_bytes(const bo& buffer, std::size_t offset, const void* data, std::size_t size) {
    const char* op = "emu::set_device_bytes";
    const auto& b = need(buffer, op);
    // Comparing with the space left avoids forming offset + size, which could wrap. In a 16-byte
    // buffer, offset 8 admits at most 8 bytes, and offset 16 only an empty range.
    if (offset > b->size || size > b->size - offset) detail::fail(op, "range outside the buffer");
    // An empty write may come with null data, but it must still pass the range check above.
    if (size == 0) return;
    if (!data) detail::fail(op, "null data");
    std::lock_guard<std::shared_mutex> lock(b->storage->mutex);
    // Only the device array changes; the host array keeps its bytes.
    std::memcpy(b->storage->device.data() + b->offset + offset, data, size);
}

void set_device_memory_limit(uint64_t bytes) { detail::set_memory_limit(bytes); }
uint64_t device_memory_limit() { return detail::memory_limit(); }

std::vector<bo> live_buffers() { return handles<bo>(detail::buffer_registry().live()); }
std::vector<run> live_runs() { return handles<run>(detail::run_registry().live()); }
std::vector<runlist> live_runlists() { return handles<runlist>(detail::runlist_registry().live()); }

// The counts are read one after another with no lock held across them, so objects created or
// released on another thread meanwhile can show in some counts and not in others.
live_counts live() {
    using detail::live_count;
    using detail::object_kind;
    live_counts c;
    c.devices = live_count(object_kind::device);
    c.vexbins = live_count(object_kind::vexbin);
    c.hw_contexts = live_count(object_kind::hw_context);
    c.kernels = live_count(object_kind::kernel);
    c.elfs = live_count(object_kind::elf);
    c.modules = live_count(object_kind::module);
    c.buffers = live_count(object_kind::buffer);
    c.runs = live_count(object_kind::run);
    c.runlists = live_count(object_kind::runlist);
    c.device_memory = detail::device_memory_in_use();
    return c;
}

std::vector<run_arg> run_args(const run& r) {
    const auto& self = need(r, "emu::run_args");
    detail::arg_table args;
    {
        // Only the copy of the table is made under the run's lock; the handles are built after it
        // is released.
        std::lock_guard<std::mutex> lock(self->mutex);
        args = self->args;
    }
    // The table is ordered by index and may have gaps, so its last key sets the length: arguments
    // 0 and 3 give four entries, with 1 and 2 left at their defaults. An empty table has no last
    // key and needs the separate case.
    std::vector<run_arg> result(args.empty() ? 0 : static_cast<std::size_t>(args.rbegin()->first) + 1);
    for (const auto& [index, value] : args) {
        run_arg& out = result[static_cast<std::size_t>(index)];
        out.kind = value.kind;
        // The table does not keep its buffers alive. For one that is gone the handle stays empty,
        // while the id and address below still tell what was bound.
        if (auto buffer = value.buffer.lock()) out.buffer = access::make<bo>(buffer);
        out.buffer_id = value.buffer_id;
        out.address = value.address;
        out.bytes = value.bytes;
    }
    return result;
}

std::string kernel_name(const run& r) { return need(r, "emu::kernel_name")->kernel->name; }

std::map<std::string, uint32_t> qos(const hw_context& context) { return need(context, "emu::qos")->qos; }

uuid context_uuid(const hw_context& context) { return need(context, "emu::context_uuid")->container; }

std::size_t submissions_waiting(const hw_context& context) {
    return detail::submissions_waiting(*need(context, "emu::submissions_waiting"));
}

turn_totals context_turns() {
    const detail::turn_totals all = detail::all_turns();
    return {all.turns, all.nanoseconds};
}

std::vector<uuid> registered_uuids(const device& dev) {
    const auto& d = need(dev, "emu::registered_uuids");
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->registered;
}

std::vector<run> runs_of(const runlist& list) {
    const auto& l = need(list, "emu::runs_of");
    std::lock_guard<std::mutex> lock(l->mutex);
    // The lock must be held until the handles are built, since the list's own vector is read
    // throughout.
    return handles<run>(l->runs);
}

std::map<std::string, std::string> ini_settings() { return detail::ini_settings(); }

// Switching the log off keeps the events already recorded.
void set_event_log(bool on) { detail::set_log_enabled(on); }
bool event_log_on() { return detail::log_enabled(); }

std::vector<event> events() { return detail::logged_events(); }

std::vector<event> events(const std::string& op) {
    std::vector<event> all = detail::logged_events();
    std::vector<event> result;
    for (auto& e : all) {
        // The events are moved out of a private copy, so the log itself is unchanged. Order and
        // sequence numbers stay as logged, so the numbers can have gaps where other operations
        // were left out.
        if (e.op == op) result.push_back(std::move(e));
    }
    return result;
}

void clear_events() { detail::clear_logged_events(); }
void set_event_capacity(std::size_t count) { detail::set_log_capacity(count); }

void set_kernel_hook(const std::string& kernel_name, kernel_hook hook) {
    detail::set_kernel_hook(kernel_name, std::move(hook));
}

// The state is stored under the run's id. A second injection before the first is taken replaces
// it.
void inject_command_state(const run& r, kds_cmd_state state, report_at where, const std::string& message) {
    detail::inject_state(need(r, "emu::inject_command_state")->tag.id(), {state, where, message});
}

void inject_exception(const std::string& op, const std::string& message, unsigned skip) {
    detail::inject_exception(op, message, skip);
}

void inject_wait_timeout() { detail::inject_wait_timeout(0); }

void inject_wait_timeout(const runlist& list) {
    // need() matters here: idOf() would turn an empty handle into 0, which stands for any runlist.
    detail::inject_wait_timeout(need(list, "emu::inject_wait_timeout")->tag.id());
}

// The event log is emptied and gets its default capacity back, but it stays on or off as it was,
// and its sequence numbers run on.
void reset() {
    detail::clear_injections();
    detail::clear_kernel_hooks();
    detail::clear_ini_settings();
    detail::clear_logged_events();
    detail::set_log_capacity(detail::default_log_capacity);
    detail::restore_memory_limit();
}

}  // namespace vexa::emu
