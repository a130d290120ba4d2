#pragma once

#include <cstdint>
#include <string>

namespace ostrelrt {

// The whole file at `path` in a new array (the caller frees it with delete[]), its length in
// *size. Returns null after a message on std::cerr when the path names no regular file or the
// file cannot be opened, its size
// cannot be told (then *size holds the failed position) or it cannot be read whole. Never
// throws for a bad file.
uint8_t* read_binary_file(std::string path, uint64_t* size);

}  // namespace ostrelrt
