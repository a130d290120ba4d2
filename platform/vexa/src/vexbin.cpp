/*
 * Reads a container file once and keeps its path and a digest of its bytes, not the bytes
 * themselves. The digest serves as the uuid, so the identity follows from the file's content.
 */
#include "digest.h"
#include "event_log.h"
#include "file_bytes.h"
#include "objects.h"

namespace vexa {

vexbin::vexbin(const std::string& path) {
    const char* op = "vexbin::vexbin";
    detail::check_injected(op);
    std::vector<uint8_t> bytes = detail::read_file(path, op);
    if (bytes.empty()) detail::fail(op, "empty container " + path);
    auto object = std::make_shared<detail::vexbin_impl>();
    object->path = path;
    object->digest = detail::digest_of(bytes);
    emu::event e = detail::make_event(op, object->tag.id());
    e.size = bytes.size();
    e.text = path;
    detail::log_event(std::move(e));
    impl_ = std::move(object);
}

// Returns the digest computed at construction; a later change to the file does not show here.
uuid vexbin::get_uuid() const {
    const char* op = "vexbin::get_uuid";
    const auto& self = detail::enter(*this, op);
    emu::event e = detail::make_event(op, self->tag.id());
    e.text = self->digest.to_string();
    detail::log_event(std::move(e));
    return self->digest;
}

}  // namespace vexa
