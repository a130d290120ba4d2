// The host side of buffers: write, read and map touch the host copy; sync moves a range
// between the copies.

#include <cstring>

#include "event_log.h"
#include "objects.h"

namespace vexa {

namespace {

// limit is the size of the buffer at hand, so a sub-buffer cannot reach its parent's other bytes.
// With a limit of 100, offset 100 is accepted only for 0 bytes.
void checkRange(const char* op, std::size_t size, std::size_t offset, std::size_t limit) {
    if (offset > limit || size > limit - offset) {
        detail::fail(op, std::to_string(size) + " bytes at offset " + std::to_string(offset) + " outside a buffer of " +
                             std::to_string(limit) + " bytes");
    }
}

void logRange(const char* op, const detail::bo_impl& self, std::size_t size, std::size_t offset, int64_t value = 0) {
    if (!detail::log_enabled()) return;
    emu::event e = detail::make_event(op, self.tag.id());
    e.address = self.address();
    e.size = size;
    e.offset = offset;
    e.value = value;
    detail::log_event(std::move(e));
}

}  // namespace

void bo::write(const void* src, std::size_t size, std::size_t offset) const {
    const char* op = "bo::write";
    const auto& self = detail::enter(*this, op);
    checkRange(op, size, offset, self->size);
    if (size > 0) {
        if (!src) detail::fail(op, "null source");
        std::lock_guard<std::shared_mutex> lock(self->storage->mutex);
        std::memcpy(self->storage->host.data() + self->offset + offset, src, size);
    }
    logRange(op, *self, size, offset);
}

void bo::read(void* dst, std::size_t size, std::size_t offset) const {
    const char* op = "bo::read";
    const auto& self = detail::enter(*this, op);
    checkRange(op, size, offset, self->size);
    if (size > 0) {
        if (!dst) detail::fail(op, "null destination");
        std::lock_guard<std::shared_mutex> lock(self->storage->mutex);
        std::memcpy(dst, self->storage->host.data() + self->offset + offset, size);
    }
    logRange(op, *self, size, offset);
}

void bo::sync(vexBOSyncDirection direction, std::size_t size, std::size_t offset) const {
    const char* op = "bo::sync";
    const auto& self = detail::enter(*this, op);
    if (direction != VEX_BO_SYNC_BO_TO_DEVICE && direction != VEX_BO_SYNC_BO_FROM_DEVICE) {
        detail::fail(op, "unknown direction " + std::to_string(static_cast<int>(direction)));
    }
    checkRange(op, size, offset, self->size);
    if (size > 0) {
        detail::buffer_storage& copies = *self->storage;
        std::lock_guard<std::shared_mutex> lock(copies.mutex);
        std::size_t at = self->offset + offset;
        if (direction == VEX_BO_SYNC_BO_TO_DEVICE) {
            std::memcpy(copies.device.data() + at, copies.host.data() + at, size);
        } else {
            std::memcpy(copies.host.data() + at, copies.device.data() + at, size);
        }
    }
    logRange(op, *self, size, offset, direction);
}

std::size_t bo::size() const {
    const char* op = "bo::size";
    const auto& self = detail::enter(*this, op);
    logRange(op, *self, self->size, 0);
    return self->size;
}

uint64_t bo::address() const {
    const char* op = "bo::address";
    const auto& self = detail::enter(*this, op);
    logRange(op, *self, self->size, 0);
    return self->address();
}

void* bo::map() const {
    const char* op = "bo::map";
    const auto& self = detail::enter(*this, op);
    logRange(op, *self, self->size, 0);
    auto& host = self->storage->host;
    return host.empty() ? nullptr : host.data() + self->offset;
}

}  // namespace vexa
