#pragma once

// external_buffer_id.json: per subgraph, the "external_buffers" object whose entries give each
// external buffer's name and kernel-argument index.

#include <istream>

#include "common/json.h"

namespace ostrelrt {

// The "external_buffers" object of the document in `in`, deep-copied into `allocator`, or a null
// value when the root has no such object (absent, or of another type). Throws
// std::runtime_error "Error reading external_buffer_id.json<code>" on a parse error (RapidJSON's
// code in decimal) and "[Error] Number of external buffers found = 0!!!" for an empty object.
json::Value parse_external_buffers(std::istream& in, json::Document::AllocatorType& allocator);

}  // namespace ostrelrt
