/*
 * Loads an ELF file into memory and makes modules from it. Loading checks the four leading bytes
 * and then keeps the whole file. A module shares the loaded object instead of copying it, so the
 * bytes live at least as long as the module.
 */
#include <cstring>

#include "event_log.h"
#include "file_bytes.h"
#include "objects.h"

namespace vexa {

using detail::access;

elf::elf(const std::string& path) {
    const char* op = "elf::elf";
    detail::check_injected(op);
    std::vector<uint8_t> bytes = detail::read_file(path, op);
    static const uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    // The length is tested first so that memcmp does not read past the end of a shorter file.
    if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
        detail::fail(op, path + " is not an ELF file");
    }
    auto object = std::make_shared<detail::elf_impl>();
    object->path = path;
    object->bytes = std::move(bytes);
    emu::event e = detail::make_event(op, object->tag.id());
    // The size has to come from the object, as the local vector has been moved from.
    e.size = object->bytes.size();
    e.text = path;
    detail::log_event(std::move(e));
    impl_ = std::move(object);
}

module::module(const elf& file) {
    const char* op = "module::module";
    detail::check_injected(op);
    const auto& code = access::impl(file);
    if (!code) detail::fail(op, "empty elf");
    auto object = std::make_shared<detail::module_impl>();
    object->elf = code;
    detail::log_event(detail::make_event(op, object->tag.id(), code->tag.id()));
    impl_ = std::move(object);
}

}  // namespace vexa
