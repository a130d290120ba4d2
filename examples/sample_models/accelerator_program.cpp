/*
 * Collects accelerator operations as 32-bit words and serialises them on request. The public
 * operation methods pass their operands to op(), which appends them in the given order and counts
 * the operation; each returns the program, so calls can be chained. Serialising leaves the program
 * unchanged.
 */
#include "accelerator_program.h"

namespace ostrel_samples {
namespace {

constexpr uint32_t kMagic = 0x31455851;  // the bytes "QXE1"
constexpr uint32_t kHeaderBytes = 16;

// Shifting puts the low byte first whatever the host's byte order: kMagic comes out as 51 58 45
// 31.
void appendWord(std::string& out, uint32_t word) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
}

}  // namespace

AcceleratorProgram& AcceleratorProgram::op(uint32_t code, std::vector<uint32_t> operands) {
    words_.push_back(code);
    words_.insert(words_.end(), operands.begin(), operands.end());
    ++ops_;
    return *this;
}

AcceleratorProgram& AcceleratorProgram::copy(Operand src, Operand dst, uint32_t bytes) {
    return op(1, {src.arg, src.offset, dst.arg, dst.offset, bytes});
}

AcceleratorProgram& AcceleratorProgram::addBf16(Operand a, Operand b, Operand dst, uint32_t count) {
    return op(2, {a.arg, a.offset, b.arg, b.offset, dst.arg, dst.offset, count});
}

AcceleratorProgram& AcceleratorProgram::mulBf16(Operand a, Operand b, Operand dst, uint32_t count) {
    return op(3, {a.arg, a.offset, b.arg, b.offset, dst.arg, dst.offset, count});
}

AcceleratorProgram& AcceleratorProgram::addInt8Saturating(Operand a, Operand b, Operand dst, uint32_t count) {
    return op(4, {a.arg, a.offset, b.arg, b.offset, dst.arg, dst.offset, count});
}

std::string AcceleratorProgram::bytes() const {
    std::string out;
    appendWord(out, kMagic);
    appendWord(out, ops_);
    for (uint32_t word : words_) appendWord(out, word);
    return out;
}

std::string AcceleratorProgram::transactionBinary() const {
    const std::string program = bytes();
    std::string out;
    for (int i = 0; i < 3; ++i) appendWord(out, 0);
    // The size includes the header itself. One addition takes 2 + 1 + 7 words, 40 bytes, so this
    // word is 56.
    appendWord(out, static_cast<uint32_t>(kHeaderBytes + program.size()));
    return out + program;
}

}  // namespace ostrel_samples
