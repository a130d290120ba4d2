/*
 * Loads a whole file in binary mode and turns failures into exceptions that name the caller's
 * operation.
 */
#include "file_bytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "failure.h"

namespace vexa::detail {

std::vector<uint8_t> read_file(const std::string& path, const char* op) {
    if (path.empty()) fail(op, "empty path");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(op, "cannot open " + path);
    // On some platforms a directory opens as a stream without error, hence the separate test; the
    // error_code overload keeps the query itself from throwing.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) fail(op, "cannot read " + path);
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        fail(op, "cannot read " + path);  // the stream library reports read errors by throwing
    }
    if (in.bad()) fail(op, "cannot read " + path);
    return bytes;
}

}  // namespace vexa::detail
