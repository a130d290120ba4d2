#pragma once

// Reading the model compiler's transaction binaries and turning them into the byte stream of
// an instruction buffer.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt {

// Bytes 12-15 of a transaction binary: the byte size of the whole binary, header included.
inline constexpr std::size_t kTransactionHeaderBytes = 16;

// The first `total` bytes of the transaction binary at `path`. Throws std::runtime_error
// "Transaction Binary <path> not valid!" when the file cannot be read whole, or its total is
// below the header size, beyond the file or too large for an instruction buffer.
std::vector<uint8_t> read_transaction_binary(const std::string& path);

// The instruction-buffer content for one binary: {0, size + 8} then the binary.
std::vector<uint8_t> serialize_transaction(const std::vector<uint8_t>& binary);

}  // namespace ostrelrt
