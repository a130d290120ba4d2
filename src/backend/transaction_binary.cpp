#include "backend/transaction_binary.h"

#include <fstream>
#include <limits>
#include <stdexcept>

#include "backend/transaction_op.h"
#include "common/regular_file.h"

namespace ostrelrt {
namespace {

// Leaves room for the 8 bytes of record header, so that adding them cannot wrap the 32-bit size
// word.
constexpr uint64_t kLargestTotal = std::numeric_limits<uint32_t>::max() - 2 * sizeof(uint32_t);

[[noreturn]] void notValid(const std::string& path) {
    throw std::runtime_error("Transaction Binary " + path + " not valid!");
}

// Works byte by byte, independent of host byte order and alignment: 10 01 00 00 in hex gives
// 0x110, or 272.
uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The file's byte size, or -1 when the stream cannot tell.
std::streamoff fileSize(std::ifstream& in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    return in ? size : -1;
}

}  // namespace

std::vector<uint8_t> read_transaction_binary(const std::string& path) {
    std::ifstream in = openRegularFile(path, std::ios::binary);
    if (!in.good()) notValid(path);
    const std::streamoff available = fileSize(in);
    if (available < std::streamoff(kTransactionHeaderBytes)) notValid(path);

    std::vector<uint8_t> binary(kTransactionHeaderBytes);
    if (!in.read(reinterpret_cast<char*>(binary.data()), kTransactionHeaderBytes)) notValid(path);
    const uint32_t total = littleEndian32(binary.data() + 12);
    // Checked before allocating: a corrupt total must not reserve gigabytes or read past the file.
    if (total < kTransactionHeaderBytes || total > uint64_t(available) || total > kLargestTotal) notValid(path);

    binary.resize(total);
    const std::streamsize rest = std::streamsize(total - kTransactionHeaderBytes);
    in.read(reinterpret_cast<char*>(binary.data() + kTransactionHeaderBytes), rest);
    if (in.gcount() != rest) notValid(path);
    return binary;
}

std::vector<uint8_t> serialize_transaction(const std::vector<uint8_t>& binary) {
    // Tested before the narrowing cast below, which would otherwise cut off the upper bits of the
    // size.
    if (binary.size() > kLargestTotal)
        throw std::length_error("transaction binary too large for an instruction buffer");
    const transaction_op op(binary.data(), uint32_t(binary.size()));
    std::vector<uint8_t> stream(op.size());
    op.serialize(stream.data());
    return stream;
}

}  // namespace ostrelrt
