#pragma once

// The byte string in which the model instance and the model library exchange tensor lists:
// unsigned 64-bit little-endian fields, no header and no padding. The input count, per input
// its data address, rank and dimensions, then the same for the outputs. A blob carries no size
// of its own; whoever hands one over also tells its size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrelrt/client.h"

namespace ostrelrt::client {

// Appends the blob of `inputs` and `outputs` to `blob`.
void encodeModelArgBlob(std::vector<uint8_t>& blob, const std::vector<ModelArg>& inputs,
                        const std::vector<ModelArg>& outputs);

// Replaces the contents of `inputs` and `outputs` by the entries of the `size` bytes at `blob`;
// bytes after the last entry are ignored. The blob comes from the model library, so every
// count and rank is checked against `size` before it is used: a blob that ends inside an entry
// it declares throws OstrelRTException and leaves both vectors empty.
void decodeModelArgBlob(const void* blob, std::size_t size, std::vector<ModelArg>& inputs,
                        std::vector<ModelArg>& outputs);

}  // namespace ostrelrt::client
