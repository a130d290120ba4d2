#pragma once

// Readers that take a model file whole size the read from the file system. Something that is
// not a regular file (a device, a FIFO, a socket) has no such size and may never end, and
// opening a FIFO waits for a writer that never comes.

#include <filesystem>
#include <fstream>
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

// Whether `path` is, after symbolic links, a regular file.
inline bool isRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A stream over `path`, opened only when it is a regular file; anything else (missing, a
// directory, a FIFO, a device) gives a failed stream without being opened, so that the reader
// reports it as a file that does not open.
inline std::ifstream openRegularFile(const std::filesystem::path& path, std::ios::openmode mode = std::ios::in) {
    std::ifstream stream;
    if (isRegularFile(path))
        stream.open(path, mode);
    else
        stream.setstate(std::ios::failbit);
    return stream;
}

}  // namespace ostrelrt
