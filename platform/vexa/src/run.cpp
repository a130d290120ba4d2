#include "event_log.h"
#include "objects.h"
#include "registry.h"

namespace vexa {

using detail::access;

namespace {

constexpr std::size_t maxRawBytes = 64;

// Has to come before store, which indexes args without a check of its own. Both -1 and
// max_arguments are refused.
void checkIndex(const char* op, int index) {
    if (index < 0 || index >= detail::max_arguments) {
        detail::fail(op,
                     "argument " + std::to_string(index) + " out of 0.." + std::to_string(detail::max_arguments - 1));
    }
}

void store(detail::run_impl& self, int index, detail::arg_value value) {
    std::lock_guard<std::mutex> lock(self.mutex);
    self.args[index] = std::move(value);
    self.executed.reset();
}

}  // namespace

run::run(const kernel& k) {
    const char* op = "run::run";
    detail::check_injected(op);
    const auto& code = access::impl(k);
    if (!code) detail::fail(op, "empty kernel");
    auto object = std::make_shared<detail::run_impl>();
    object->kernel = code;
    detail::run_registry().add(object->tag.id(), object);
    emu::event e = detail::make_event(op, object->tag.id(), code->tag.id());
    e.text = code->name;
    detail::log_event(std::move(e));
    // Set last: if a step above throws, the object is destroyed and its destructor takes the id
    // out of the registry again.
    impl_ = std::move(object);
}

void run::set_arg_at_index(int index, const bo& buffer) {
    const char* op = "run::set_arg_at_index";
    const auto& self = detail::enter(*this, op);
    checkIndex(op, index);
    detail::arg_value value;
    const auto& target = access::impl(buffer);
    if (target) {
        value.kind = emu::arg_kind::buffer;
        value.buffer = target;
        value.buffer_id = target->tag.id();
        value.address = target->address();
        value.flags = target->flags;
    } else {
        value.kind = emu::arg_kind::empty_buffer;
    }
    const uint64_t id = value.buffer_id, address = value.address;
    store(*self, index, std::move(value));
    if (detail::log_enabled()) {
        emu::event e = detail::make_event(op, self->tag.id(), id);
        e.index = index;
        e.address = address;
        detail::log_event(std::move(e));
    }
}

void run::set_arg_at_index(int index, const void* value, std::size_t size) {
    const char* op = "run::set_arg_at_index";
    const auto& self = detail::enter(*this, op);
    checkIndex(op, index);
    if (size == 0 || size > maxRawBytes) {
        detail::fail(
            op, "a raw argument takes 1 to " + std::to_string(maxRawBytes) + " bytes, not " + std::to_string(size));
    }
    if (!value) detail::fail(op, "null value");
    detail::arg_value arg;
    arg.kind = emu::arg_kind::bytes;
    const auto* bytes = static_cast<const uint8_t*>(value);
    arg.bytes.assign(bytes, bytes + size);
    store(*self, index, std::move(arg));
    if (detail::log_enabled()) {
        emu::event e = detail::make_event(op, self->tag.id());
        e.index = index;
        e.size = size;
        e.bytes.assign(bytes, bytes + size);
        detail::log_event(std::move(e));
    }
}

}  // namespace vexa
