/*
 * Decodes a program into a list of instructions and carries them out over memory reached through
 * operand_memory. decode checks the magic and every opcode before execute sees the first op, so
 * execution can rely on known codes. Each op reads its sources into temporary vectors, computes,
 * and writes the result back in one call. Bounds are left to operand_memory, whose program_error
 * gains the op's position and name on its way out of interpret.
 */
#include "interpreter.h"

#include <algorithm>
#include <string>

#include "bf16.h"
#include "failure.h"
#include "vexa/emu.h"

namespace vexa::detail {
namespace {

struct operand {
    uint32_t arg;
    uint32_t offset;
};

// COPY uses a (source) and dst, count is its byte count; the others use all three.
struct instruction {
    uint32_t code;
    operand a, b, dst;
    uint32_t count;
};

// Walks the program as little-endian 32-bit words, whatever the host's byte order or the data's
// alignment.
class word_reader {
public:
    word_reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint32_t next() {
        // pos_ never passes size_, so the subtraction cannot wrap. In a 10-byte program the third
        // read finds 2 bytes left and reports byte 8.
        if (size_ - pos_ < 4) throw program_error("program truncated at byte " + std::to_string(pos_));
        uint32_t w = uint32_t{data_[pos_]} | uint32_t{data_[pos_ + 1]} << 8 | uint32_t{data_[pos_ + 2]} << 16 |
                     uint32_t{data_[pos_ + 3]} << 24;
        pos_ += 4;
        return w;
    }
    operand nextOperand() {
        uint32_t arg = next();
        return {arg, next()};
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const char* opName(uint32_t code) {
    switch (code) {
        case emu::op_copy:
            return "COPY";
        case emu::op_add_bf16:
            return "ADD_BF16";
        case emu::op_mul_bf16:
            return "MUL_BF16";
        case emu::op_add_i8:
            return "ADD_I8";
        default:
            return "?";
    }
}

std::vector<instruction> decode(const uint8_t* program, std::size_t size) {
    word_reader words(program, size);
    uint32_t magic = words.next();
    if (magic != emu::program_magic) throw program_error("no program magic (found " + hex(magic) + ")");
    uint32_t count = words.next();
    // Grows as ops are read and is not reserved from count, so a huge count in a short program
    // ends in the truncation error, not in a huge allocation. Words after the last op are ignored.
    std::vector<instruction> ops;
    for (uint32_t i = 0; i < count; ++i) {
        instruction op{};
        op.code = words.next();
        switch (op.code) {
            case emu::op_copy:
                op.a = words.nextOperand();
                op.dst = words.nextOperand();
                op.count = words.next();
                break;
            case emu::op_add_bf16:
            case emu::op_mul_bf16:
            case emu::op_add_i8:
                op.a = words.nextOperand();
                op.b = words.nextOperand();
                op.dst = words.nextOperand();
                op.count = words.next();
                break;
            default:
                throw program_error("unknown opcode " + std::to_string(op.code) + " in op " + std::to_string(i));
        }
        ops.push_back(op);
    }
    return ops;
}

uint16_t loadU16(const std::vector<uint8_t>& bytes, std::size_t i) {
    // i counts 16-bit elements, not bytes: element 1 is bytes 2 and 3, low byte first, so 0x80
    // 0x3f gives 0x3f80.
    return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

void storeU16(std::vector<uint8_t>& bytes, std::size_t i, uint16_t v) {
    bytes[2 * i] = static_cast<uint8_t>(v);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

void runBf16(const instruction& op, operand_memory& memory) {
    // Widened before doubling; in 32 bits a count of 0x80000000 would wrap to 0.
    uint64_t bytes = uint64_t{op.count} * 2;
    // Both sources are copied before anything is written, so dst may overlap either of them.
    std::vector<uint8_t> a = memory.read(op.a.arg, op.a.offset, bytes);
    std::vector<uint8_t> b = memory.read(op.b.arg, op.b.offset, bytes);
    std::vector<uint8_t> out(bytes);
    for (std::size_t i = 0; i < op.count; ++i) {
        float x = bf16_to_float(loadU16(a, i));
        float y = bf16_to_float(loadU16(b, i));
        // The arithmetic is done in float, and each result is converted back to bf16 on its own.
        storeU16(out, i, float_to_bf16(op.code == emu::op_add_bf16 ? x + y : x * y));
    }
    memory.write(op.dst.arg, op.dst.offset, out.data(), bytes);
}

void runAddI8(const instruction& op, operand_memory& memory) {
    std::vector<uint8_t> a = memory.read(op.a.arg, op.a.offset, op.count);
    std::vector<uint8_t> b = memory.read(op.b.arg, op.b.offset, op.count);
    std::vector<uint8_t> out(op.count);
    for (std::size_t i = 0; i < op.count; ++i) {
        int sum = static_cast<int8_t>(a[i]) + static_cast<int8_t>(b[i]);
        // Saturates where plain int8 arithmetic would wrap: 100 + 100 gives 127, and -100 + -100
        // gives -128.
        out[i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(sum, -128, 127)));
    }
    memory.write(op.dst.arg, op.dst.offset, out.data(), out.size());
}

void execute(const instruction& op, operand_memory& memory) {
    switch (op.code) {
        case emu::op_copy: {
            std::vector<uint8_t> data = memory.read(op.a.arg, op.a.offset, op.count);
            memory.write(op.dst.arg, op.dst.offset, data.data(), data.size());
            break;
        }
        case emu::op_add_bf16:
        case emu::op_mul_bf16:
            runBf16(op, memory);
            break;
        // Only ADD_I8 gets here, as decode rejects unknown codes. A new opcode needs a case both
        // there and here.
        default:
            runAddI8(op, memory);
            break;
    }
}

}  // namespace

void interpret(const uint8_t* program, std::size_t size, operand_memory& memory) {
    std::vector<instruction> ops = decode(program, size);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        try {
            execute(ops[i], memory);
        } catch (const program_error& e) {
            // Op numbers start at 0. Ops before the failing one have already run, and their writes
            // stay in place.
            throw program_error("op " + std::to_string(i) + " (" + opName(ops[i].code) + "): " + e.what());
        }
    }
}

}  // namespace vexa::detail
