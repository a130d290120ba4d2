#include "file_bytes.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include "failure.h"

namespace vexa::detail {

std::vector<uint8_t> read_file(const std::string& path, const char* op) {
    if (path.empty()) fail(op, "empty path");
    std::error_code ec;
    // Only a regular file has a size to read by; a device or a FIFO may never end, and opening
    // a FIFO waits for a writer.
    const bool regular = std::filesystem::is_regular_file(path, ec);
    if (!regular && std::filesystem::exists(path, ec)) fail(op, "cannot read " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(op, "cannot open " + path);
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > std::uintmax_t(std::numeric_limits<std::streamsize>::max())) fail(op, "cannot read " + path);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(std::size_t(size));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
    } catch (const std::exception&) {
        fail(op, "cannot read " + path);  // the stream library reports read errors by throwing
    }
    if (in.bad() || uint64_t(in.gcount()) != size) fail(op, "cannot read " + path);
    return bytes;
}

}  // namespace vexa::detail
