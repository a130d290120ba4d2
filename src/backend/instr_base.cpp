#include "backend/instr_base.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace ostrelrt {

instr_base::instr_base(std::unique_ptr<uint32_t[]> block, std::size_t blockBytes)
    : header_(std::move(block)), block_bytes_(blockBytes) {
    if (!header_ || block_bytes_ < 2 * sizeof(uint32_t))
        throw std::invalid_argument("instruction record without its header");
}

instr_base::~instr_base() = default;

void instr_base::serialize(uint8_t* destination) const {
    // A record that announces more than its block holds would read past it.
    if (size() > block_bytes_) throw std::logic_error(name() + ": serialized size exceeds the record");
    std::memcpy(destination, header_.get(), size());
}

uint32_t instr_base::size() const { return header_[1]; }

}  // namespace ostrelrt
