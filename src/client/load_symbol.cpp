/*
 * Turns a library path and a symbol name into a callable address, and finds the file path of the
 * module that contains this code. Failures of optional lookups become null; others become
 * exceptions whose text comes from the last error, so that value is cleared before each system
 * call and read straight after a failure.
 */
#include "client/load_symbol.h"

#include <sstream>
#include <stdexcept>

#include "common/throw.h"
#include "ostrelrt/exceptions.h"

namespace ostrelrt::client {

std::string systemErrorText(win::ErrorCode code) { return win::systemErrorText(code); }

// Paths keep their native separators here, so the copy is the path as given.
void* loadSymbol(const std::string& libraryPath, const std::string& symbol, bool optional) {
    win::setLastError(win::kErrorSuccess);
    const std::string path = libraryPath;
    win::ModuleHandle module = win::loadLibrary(path);
    if (!module) {
        if (optional) return nullptr;
        std::ostringstream text;
        text << "ERROR: Cannot open library " << path << ": " << systemErrorText(win::lastError()) << "." << std::endl;
        throw LoaderException(text.str());
    }
    // Clears whatever code the load left behind even though it succeeded, so the message below
    // describes the symbol lookup alone.
    win::setLastError(win::kErrorSuccess);
    if (void* entry = win::findSymbol(module, symbol.c_str())) return entry;
    if (optional) return nullptr;
    std::ostringstream text;
    text << "ERROR: Cannot load symbol '" << symbol << "': " << systemErrorText(win::lastError())
         << ".  Please recompile the model." << std::endl;
    throw LoaderException(text.str());
}

std::string libraryPathOf(win::ModuleHandle module) {
    std::string path = win::moduleFileName(module);
    if (path.empty()) throw std::runtime_error("ERROR: Unable to get the library path");
    return path;
}

std::string ownLibraryPath() {
    // The address of this very function serves as the probe: the module that contains it is the
    // one being asked for.
    win::ModuleHandle self = win::moduleContaining(reinterpret_cast<const void*>(&ownLibraryPath));
    if (!self) OSTREL_THROW(848, "ERROR: ostrelrt is not found");
    return libraryPathOf(self);
}

}  // namespace ostrelrt::client
