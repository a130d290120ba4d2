#pragma once

// The instruction record of one transaction binary: header {0, total + 8}, then the binary
// byte for byte (its own 16-byte header included).

#include <cstdint>
#include <string>
#include <vector>

#include "backend/instr_base.h"

namespace ostrelrt {

class transaction_op : public instr_base {
public:
    // Copies the `size` bytes at `binary`. Throws std::length_error when size + 8 does not fit
    // the 32-bit size word.
    transaction_op(const uint8_t* binary, uint32_t size);
    ~transaction_op() override;

    void serialize(uint8_t* destination) const override;
    std::string name() const override;

private:
    std::vector<uint8_t> txn_;
    uint32_t txn_size_;
};

}  // namespace ostrelrt
