/*
 * Creates a hardware context on a device, but only for a container id already registered there.
 * The new object shares ownership of the device, and the creation is logged before the handle
 * receives it.
 */
#include <algorithm>

#include "event_log.h"
#include "objects.h"

namespace vexa {

using detail::access;

hw_context::hw_context(const device& dev, const uuid& id, const std::map<std::string, uint32_t>& qos) {
    const char* op = "hw_context::hw_context";
    detail::check_injected(op);
    const auto& owner = access::impl(dev);
    if (!owner) detail::fail(op, "empty device");
    {
        // The device mutex guards the registered list and is held just for the lookup; a throw
        // from here releases it too.
        std::lock_guard<std::mutex> lock(owner->mutex);
        const auto& known = owner->registered;
        if (std::find(known.begin(), known.end(), id) == known.end()) {
            detail::fail(op, "container " + id.to_string() + " is not registered on this device");
        }
    }
    auto object = std::make_shared<detail::hw_context_impl>();
    object->device = owner;
    object->container = id;
    object->qos = qos;
    emu::event e = detail::make_event(op, object->tag.id(), owner->tag.id());
    e.text = id.to_string();
    detail::log_event(std::move(e));
    impl_ = std::move(object);
}

void* hw_context::get_handle() const noexcept { return impl_.get(); }

}  // namespace vexa
