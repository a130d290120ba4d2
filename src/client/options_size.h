#pragma once

// The host passes its Options with its own idea of the struct's size; a host built against
// another version of the struct must not make the library read past what it passed.

#include <cstddef>
#include <string>

#include "ostrelrt/options.h"

namespace ostrelrt::client {

// When `optionsSize` is not sizeof(Options), warns on standard output, naming this library's
// path and its interface version (`own`'s version fields).
void warnOptionsSize(std::size_t optionsSize, const std::string& libraryPath, const Options& own);

// The host's options as far as `optionsSize` covers them: each field that lies wholly inside
// the first `optionsSize` bytes is copied, every other field keeps its default. Nothing
// beyond those bytes is read.
Options coveredOptions(const Options& host, std::size_t optionsSize);

}  // namespace ostrelrt::client
