#pragma once

// Readers that take a model file whole size the read from the file system. Something that is
// not a regular file (a device, a FIFO, a socket) has no such size and may never end.

#include <filesystem>
#include <string>
#include <system_error>

namespace ostrelrt {

// Whether `path` names, after symbolic links, something that exists and is neither a regular
// file nor a directory. Missing paths and paths that cannot be examined are not special.
inline bool isSpecialFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return false;
    return !std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status);
}

}  // namespace ostrelrt
