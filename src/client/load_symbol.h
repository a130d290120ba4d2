#pragma once

// Binding entries of the model library and the custom-operator libraries, and the library's
// own path. Libraries are never unloaded: each call loads the library again (raising its
// reference count) and everything stays loaded until the process ends.

#include <string>

#include "win/last_error.h"
#include "win/library.h"

namespace ostrelrt::client {

// The entry `symbol` of the library at `libraryPath`. When the library or the entry is
// missing: null when `optional`, else LoaderException with the system's error text.
void* loadSymbol(const std::string& libraryPath, const std::string& symbol, bool optional);

// The file path of `module`; std::runtime_error "ERROR: Unable to get the library path" when
// it cannot be read.
std::string libraryPathOf(win::ModuleHandle module);

// The system's text for an error code, as the system gives it; empty when it has none.
std::string systemErrorText(win::ErrorCode code);

// The path of the module that holds this library's code (the shared library, or the program
// it is linked into). OstrelRTException "ERROR: ostrelrt is not found" when there is none.
std::string ownLibraryPath();

}  // namespace ostrelrt::client
