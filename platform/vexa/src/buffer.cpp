// Making buffers: root buffers take device memory and an address; sub-buffers alias a range of
// their parent.

#include "address_space.h"
#include "event_log.h"
#include "objects.h"
#include "registry.h"

namespace vexa {

using detail::access;

namespace {

// Builds a buffer with storage of its own and enters it in two lookups: the address map, which
// resolves raw addresses, and the registry, which lists live buffers. Flags and group are left for
// the caller to fill in.
std::shared_ptr<detail::bo_impl> makeRoot(const char* op, std::size_t size, const char* kind,
                                          std::shared_ptr<detail::device_impl> owner,
                                          std::shared_ptr<detail::hw_context_impl> context) {
    auto storage = std::make_shared<detail::buffer_storage>(size, op);
    auto object = std::make_shared<detail::bo_impl>();
    object->device = std::move(owner);
    object->context = std::move(context);
    object->storage = std::move(storage);
    object->size = size;
    object->kind = kind;
    // Registering reads the address, and a lookup may read the size as soon as the entry exists,
    // so storage and size have to be set by now.
    detail::register_root(object);
    detail::buffer_registry().add(object->tag.id(), object);
    return object;
}

// Reads flags and group from the object, so they have to be set before the call. target is the id
// of what the buffer was made from: a context, a device or a parent buffer.
void logCreation(const char* op, const detail::bo_impl& object, uint64_t target) {
    emu::event e = detail::make_event(op, object.tag.id(), target);
    e.address = object.address();
    e.size = object.size;
    e.offset = object.offset;
    e.value = object.flags;
    e.index = object.group;
    detail::log_event(std::move(e));
}

}  // namespace

bo::bo(const hw_context& context, std::size_t size, uint32_t flags, int group) {
    const char* op = "bo::bo";
    detail::check_injected(op);
    const auto& owner = access::impl(context);
    if (!owner) detail::fail(op, "empty hw_context");
    auto object = makeRoot(op, size, "context", owner->device, owner);
    object->flags = flags;
    object->group = group;
    logCreation(op, *object, owner->tag.id());
    impl_ = std::move(object);
}

bo::bo(const bo& parent, std::size_t size, std::size_t offset) {
    const char* op = "bo::sub_buffer";
    detail::check_injected(op);
    const auto& whole = access::impl(parent);
    if (!whole) detail::fail(op, "empty parent buffer");
    // In a parent of 100 bytes, offset 60 leaves room for 40, and offset 100 still admits size 0.
    // Subtracting after the first test avoids an overflow of offset + size.
    if (offset > whole->size || size > whole->size - offset) {
        detail::fail(op, std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                             " do not fit in a parent of " + std::to_string(whole->size) + " bytes");
    }
    auto object = std::make_shared<detail::bo_impl>();
    object->device = whole->device;
    object->context = whole->context;
    object->storage = whole->storage;
    // Keeps the parent alive as long as the sub-buffer, and lets emu::info climb to the root.
    object->parent = whole;
    // Offsets count from the root: 64 within a sub-buffer that itself starts at 128 gives 192.
    object->offset = whole->offset + offset;
    object->size = size;
    object->flags = whole->flags;
    object->group = whole->group;
    object->kind = "sub";
    // Only the registry learns of a sub-buffer. It is not in the address map, so a raw address
    // inside it resolves to the root.
    detail::buffer_registry().add(object->tag.id(), object);
    logCreation(op, *object, whole->tag.id());
    impl_ = std::move(object);
}

namespace ext {

bo::bo(const device& dev, std::size_t size) {
    const char* op = "ext::bo::bo";
    detail::check_injected(op);
    const auto& owner = access::impl(dev);
    if (!owner) detail::fail(op, "empty device");
    auto object = makeRoot(op, size, "device", owner, nullptr);
    logCreation(op, *object, owner->tag.id());
    impl_ = std::move(object);
}

}  // namespace ext
}  // namespace vexa
