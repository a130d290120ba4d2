/*
 * Parses one external buffer document and returns a copy of its buffer object that outlives the
 * parse.
 */
#include "backend/external_buffers.h"

#include <stdexcept>

namespace ostrelrt {

json::Value parse_external_buffers(std::istream& in, json::Document::AllocatorType& allocator) {
    json::Document document;
    if (const rapidjson::ParseResult parsed = json::parseStream(document, in); parsed.IsError())
        throw std::runtime_error("Error reading external_buffer_id.json" + std::to_string(int(parsed.Code())));
    const json::Value* buffers = json::objectMember(document, "external_buffers");
    // The null value makes external_buffers_of report that the subgraph has no entries.
    if (!buffers) return json::Value();
    if (buffers->MemberCount() == 0) throw std::runtime_error("[Error] Number of external buffers found = 0!!!");
    // The local document frees its memory on return, so the copy must use the caller's allocator.
    return json::Value(*buffers, allocator);
}

}  // namespace ostrelrt
