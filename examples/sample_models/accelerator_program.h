#pragma once

// Programs of the emulated accelerator and the transaction binaries that carry them.
//
// A program is a list of little-endian 32-bit words: the magic "QXE1", an op count, then each
// op's opcode and operands. An operand (arg, offset) names a kernel argument and a byte offset
// into the buffer bound there. A transaction binary is a 16-byte header whose last word is
// the file's byte size, followed by the program.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_samples {

// Where the device back end of the Marlune family binds a partition's buffers: the buffer
// whose external_buffer_id.json entry has "vexa_id" v goes to kernel argument v + 3.
constexpr uint32_t kArgumentOfVexaId = 3;

class AcceleratorProgram {
public:
    struct Operand {
        uint32_t arg;
        uint32_t offset;
    };

    AcceleratorProgram& copy(Operand src, Operand dst, uint32_t bytes);
    AcceleratorProgram& addBf16(Operand a, Operand b, Operand dst, uint32_t count);
    AcceleratorProgram& mulBf16(Operand a, Operand b, Operand dst, uint32_t count);
    AcceleratorProgram& addInt8Saturating(Operand a, Operand b, Operand dst, uint32_t count);

    std::string bytes() const;
    std::string transactionBinary() const;

private:
    AcceleratorProgram& op(uint32_t code, std::vector<uint32_t> operands);

    uint32_t ops_ = 0;
    std::vector<uint32_t> words_;
};

}  // namespace ostrel_samples
