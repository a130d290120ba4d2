/*
 * Opens the emulated device, which exists at index 0 only, and records the containers registered
 * on it. Opening makes a new object with its own id and list, so registering on one does not show
 * on another. The list is guarded by the device's mutex, and the event is logged after that lock
 * is released.
 */
#include <algorithm>

#include "event_log.h"
#include "objects.h"

namespace vexa {

using detail::access;

device::device(unsigned index) {
    const char* op = "device::device";
    detail::check_injected(op);
    if (index != 0) detail::fail(op, "no device at index " + std::to_string(index));
    auto object = std::make_shared<detail::device_impl>();
    object->index = index;
    emu::event e = detail::make_event(op, object->tag.id());
    e.index = index;
    detail::log_event(std::move(e));
    impl_ = std::move(object);
}

uuid device::register_vexbin(const vexbin& container) {
    const char* op = "device::register_vexbin";
    const auto& self = detail::enter(*this, op);
    const auto& bin = access::impl(container);
    if (!bin) detail::fail(op, "empty vexbin");
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto& known = self->registered;
        // Registering a known digest again leaves the list as it is, but the call is still logged.
        if (std::find(known.begin(), known.end(), bin->digest) == known.end()) known.push_back(bin->digest);
    }
    emu::event e = detail::make_event(op, self->tag.id(), bin->tag.id());
    e.text = bin->digest.to_string();
    detail::log_event(std::move(e));
    return bin->digest;
}

}  // namespace vexa
