/*
 * Builds kernel objects for a hardware context, with or without a module, and answers which memory
 * group an argument belongs to. Both constructors give an injected failure its chance first and
 * then share makeKernel, which checks the inputs, links the objects and logs the creation.
 */
#include "event_log.h"
#include "objects.h"

namespace vexa {

using detail::access;

namespace {

// op is the public constructor's name, so errors and the logged event point to the call the user
// made. A null code means a kernel without a module.
std::shared_ptr<detail::kernel_impl> makeKernel(const char* op, const hw_context& context, const std::string& name,
                                                std::shared_ptr<detail::module_impl> code) {
    const auto& owner = access::impl(context);
    if (!owner) detail::fail(op, "empty hw_context");
    if (name.empty()) detail::fail(op, "empty kernel name");
    auto object = std::make_shared<detail::kernel_impl>();
    object->context = owner;
    object->name = name;
    object->module = std::move(code);
    emu::event e = detail::make_event(op, object->tag.id(), owner->tag.id());
    e.text = name;
    // The event's value carries the module's id and is left untouched when there is none.
    if (object->module) e.value = static_cast<int64_t>(object->module->tag.id());
    detail::log_event(std::move(e));
    return object;
}

}  // namespace

kernel::kernel(const hw_context& context, const std::string& name) {
    const char* op = "kernel::kernel";
    detail::check_injected(op);
    impl_ = makeKernel(op, context, name, nullptr);
}

int kernel::group_id(int argument) const {
    const char* op = "kernel::group_id";
    const auto& self = detail::enter(*this, op);
    if (argument < 0 || argument >= detail::max_arguments) {
        detail::fail(
            op, "argument " + std::to_string(argument) + " out of 0.." + std::to_string(detail::max_arguments - 1));
    }
    // Each argument gets a group of its own: argument 0 maps to 16, argument 3 to 19 and the last
    // one, 63, to 79.
    int group = 16 + argument;
    emu::event e = detail::make_event(op, self->tag.id());
    e.index = argument;
    e.value = group;
    detail::log_event(std::move(e));
    return group;
}

namespace ext {

kernel::kernel(const hw_context& context, const module& code, const std::string& name) {
    const char* op = "ext::kernel::kernel";
    detail::check_injected(op);
    const auto& owner = access::impl(code);
    // Checked here because makeKernel would take a null module for a plain kernel.
    if (!owner) detail::fail(op, "empty module");
    impl_ = makeKernel(op, context, name, owner);
}

}  // namespace ext
}  // namespace vexa
