#pragma once

// Loading libraries and finding their entries, standing in for LoadLibraryA, GetProcAddress,
// GetModuleHandleA and GetModuleFileNameA. Libraries are never unloaded, so a handle is a
// plain non-owning pointer that stays valid for the life of the process.

#include <string>

namespace win {

using ModuleHandle = void*;

// Loads the library at `path` (native separators, used as given) or returns null and sets the
// thread's last error. An empty path fails rather than naming the main program.
ModuleHandle loadLibrary(const std::string& path);

// The entry `symbol` of `module`, or null with the thread's last error set.
void* findSymbol(ModuleHandle module, const char* symbol);

// The module (main program or shared library) whose code or data holds `address`, or null.
ModuleHandle moduleContaining(const void* address);

// The file path of a module returned by moduleContaining; empty when it cannot be read.
std::string moduleFileName(ModuleHandle module);

}  // namespace win
