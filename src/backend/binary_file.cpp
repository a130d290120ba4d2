#include "backend/binary_file.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>

namespace ostrelrt {

uint8_t* read_binary_file(std::string path, uint64_t* size) {
    std::error_code ec;
    // Only a regular file has a size to read by: a directory claims an enormous one, a device or
    // a FIFO may never end.
    const bool regular = std::filesystem::is_regular_file(path, ec);
    std::ifstream in;
    if (regular) in.open(path, std::ios::binary);
    if (!regular || !in.is_open() || !in.good()) {
        std::cerr << "[Error] File path invalid! path: " << path << std::endl;
        return nullptr;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    *size = uint64_t(end);
    if (end == -1) {
        std::cerr << "Error reading file size:" << *size << std::endl;
        return nullptr;
    }
    in.seekg(0, std::ios::beg);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[*size]);
    if (bytes) in.read(reinterpret_cast<char*>(bytes.get()), std::streamsize(*size));
    if (!bytes || uint64_t(in.gcount()) != *size) {
        std::cerr << "[Error] File read incomplete! path: " << path << std::endl;
        return nullptr;
    }
    return bytes.release();
}

}  // namespace ostrelrt
