#include "file_bytes.h"

#include <fstream>
#include <iterator>

#include "failure.h"

namespace vexa::detail {

std::vector<uint8_t> read_file(const std::string& path, const char* op) {
    if (path.empty()) fail(op, "empty path");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(op, "cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(op, "cannot read " + path);
    return bytes;
}

}  // namespace vexa::detail
