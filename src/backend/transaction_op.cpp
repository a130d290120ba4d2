/*
 * Builds an instruction record whose two-word header and payload live in separate blocks, joined
 * only when serialized.
 */
#include "backend/transaction_op.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace ostrelrt {
namespace {

constexpr uint32_t kHeaderBytes = 2 * sizeof(uint32_t);
constexpr uint32_t kTransactionOpcode = 0;

std::unique_ptr<uint32_t[]> transactionHeader(uint32_t size) {
    // Subtracting on the limit's side avoids the wrap that size + 8 could suffer.
    if (size > std::numeric_limits<uint32_t>::max() - kHeaderBytes)
        throw std::length_error("transaction binary too large for an instruction buffer");
    auto header = std::make_unique<uint32_t[]>(2);
    header[0] = kTransactionOpcode;
    header[1] = size + kHeaderBytes;
    return header;
}

}  // namespace

// The base is built first, so an oversized binary is refused before its bytes are copied.
transaction_op::transaction_op(const uint8_t* binary, uint32_t size)
    : instr_base(transactionHeader(size), kHeaderBytes), txn_(binary, binary + size), txn_size_(size) {}

transaction_op::~transaction_op() = default;

// The base version would throw, since size() counts the payload but the base's block holds only
// the header.
void transaction_op::serialize(uint8_t* destination) const {
    // The device reads the words little-endian, as the host stores them.
    std::memcpy(destination, header_.get(), kHeaderBytes);
    // An empty vector's data() may be null, which memcpy must not receive.
    if (txn_size_ != 0) std::memcpy(destination + kHeaderBytes, txn_.data(), txn_size_);
}

std::string transaction_op::name() const { return "transaction_op"; }

}  // namespace ostrelrt
