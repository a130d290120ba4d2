// external_buffer_id.json, one per subgraph: its "external_buffers" object, kept by the back
// end for the bindings and read by the runner for buffer sizes, paddings and coalesced spills.
//
// A parse error or an empty object may raise std::runtime_error; what is kept must be the
// file's object (or null), readable after the document it came from is gone.

#include <sstream>
#include <stdexcept>
#include <string>

#include "backend/external_buffers.h"
#include "fuzz_support.h"

namespace {

// Reads every entry as the bindings and the runner do, through the type-checking helpers.
void readEntries(const ostrelrt::json::Value& buffers) {
    namespace json = ostrelrt::json;
    for (const auto& member : buffers.GetObject()) {
        const json::Value& entry = member.value;
        (void)json::uint64Member(entry, "vexa_id");
        (void)json::stringMember(entry, "name");
        (void)json::uint64Member(entry, "size_in_bytes");
        (void)json::uint64Member(entry, "extra_padding_before");
        if (const json::Value* coalesced = json::arrayMember(entry, "coalesed_buffers")) {
            for (const json::Value& item : coalesced->GetArray()) {
                (void)json::stringMember(item, "name");
                (void)json::uint64Member(item, "offset_in_bytes");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ostrelrt::json::Document keeper;  // as the back end's ext_buffer_doc_
    ostrelrt::json::Value buffers;
    if (!ostrel_fuzz::accepting<std::runtime_error>(
            [&] { buffers = ostrelrt::parse_external_buffers(in, keeper.GetAllocator()); }))
        return 0;
    if (buffers.IsNull()) return 0;
    if (!buffers.IsObject() || buffers.MemberCount() == 0)
        ostrel_fuzz::broken("external_buffers kept as something else than a non-empty object");
    ostrel_fuzz::accepting<>([&] { readEntries(buffers); });
    return 0;
}
