#include "win/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "win/last_error.h"

namespace win {
namespace {
namespace fs = std::filesystem;

// dlerror() is per thread; read it right after the failing call.
std::string takeLoaderError(const char* fallback) {
    // Reading the message also clears it, and there is none when the loader has reported nothing
    // since the last read; the fallback covers that.
    const char* text = dlerror();
    return text ? text : fallback;
}

std::string mainProgramPath() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}
}  // namespace

ModuleHandle loadLibrary(const std::string& path) {
    if (path.empty()) {
        recordError(kErrorModuleNotFound, "empty library path");
        return nullptr;
    }
    // A path names its file (a bare name is searched for): the loader would open a FIFO and
    // wait for a writer.
    std::error_code ec;
    if (path.find('/') != std::string::npos && fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
        recordError(kErrorModuleNotFound, path + ": not a regular file");
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) recordError(kErrorModuleNotFound, takeLoaderError("cannot open library"));
    return handle;
}

void* findSymbol(ModuleHandle module, const char* symbol) {
    if (!module || !symbol) {
        recordError(kErrorProcNotFound, "no module or symbol");
        return nullptr;
    }
    dlerror();
    void* address = dlsym(module, symbol);
    // A symbol whose address is null counts as not found; dlerror has no message then, so the
    // fallback is recorded.
    if (!address) recordError(kErrorProcNotFound, takeLoaderError("symbol not found"));
    return address;
}

ModuleHandle moduleContaining(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    // RTLD_DL_LINKMAP asks for the link map, which serves as the handle. dladdr1 does not report
    // through dlerror, so the text is fixed.
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
        recordError(kErrorModuleNotFound, "no module holds the address");
        return nullptr;
    }
    return map;
}

std::string moduleFileName(ModuleHandle module) {
    if (!module) return {};
    const auto* map = static_cast<const struct link_map*>(module);
    // The main program's link map has an empty name.
    if (!map->l_name || !*map->l_name) return mainProgramPath();
    return map->l_name;
}

}  // namespace win
