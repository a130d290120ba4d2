// Transaction binaries (the ml_txn files) as the back end reads and serializes them into
// instruction buffers, and the whole-file reader of the control-packet image.
//
// A transaction binary may be refused only with std::runtime_error; an accepted one must be
// carried whole as the first `total` bytes of the file, behind the header {0, total + 8}. The
// whole-file reader never throws and returns the file byte for byte.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/binary_file.h"
#include "backend/transaction_binary.h"
#include "fuzz_support.h"

namespace {

uint32_t word(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void checkTransaction(const std::string& path, const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> binary;
    if (!ostrel_fuzz::accepting<std::runtime_error>([&] { binary = ostrelrt::read_transaction_binary(path); })) return;
    if (size < 16 || binary.size() != word(data + 12) || binary.size() > size ||
        std::memcmp(binary.data(), data, binary.size()) != 0)
        ostrel_fuzz::broken("transaction binary not carried as the first total bytes of the file");
    std::vector<uint8_t> stream;
    ostrel_fuzz::accepting<>([&] { stream = ostrelrt::serialize_transaction(binary); });
    if (stream.size() != binary.size() + 8 || word(stream.data()) != 0 || word(stream.data() + 4) != stream.size() ||
        std::memcmp(stream.data() + 8, binary.data(), binary.size()) != 0)
        ostrel_fuzz::broken("instruction stream is not {0, total + 8} and the binary");
}

void checkWholeFile(const std::string& path, const uint8_t* data, std::size_t size) {
    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> bytes;
    ostrel_fuzz::accepting<>([&] { bytes.reset(ostrelrt::read_binary_file(path, &length)); });
    if (!bytes || length != size || (size > 0 && std::memcmp(bytes.get(), data, size) != 0))
        ostrel_fuzz::broken("read_binary_file did not return the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = (ostrel_fuzz::freshScratch() / "ml_txn.bin").string();
    ostrel_fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
    checkTransaction(path, data, size);
    checkWholeFile(path, data, size);
    return 0;
}
