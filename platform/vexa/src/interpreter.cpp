/*
 * Decodes a program made of 32-bit words and runs its ops in order against an operand_memory,
 * which turns argument indices and offsets into bytes. The whole program is decoded before the
 * first op runs, so a malformed one changes no memory, whereas an op that fails while running
 * leaves the writes of earlier ops in place. Copies go to the memory's own methods, and element
 * ops go through combine_elements, in place where the memory allows it and otherwise through
 * buffers. The general operand_memory methods at the end rest on read and write or give the
 * cautious answer.
 */
#include "interpreter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "element_ops.h"
#include "failure.h"
#include "vexa/emu.h"

namespace vexa::detail {
namespace {

struct operand {
    uint32_t arg;
    uint32_t offset;
};

// COPY uses a (source) and dst, count is its byte count; COPY_VIA_PACKET the same with a the
// packet's field and source_offset an offset from the address the field holds; the others use
// a, b and dst.
struct instruction {
    uint32_t code;
    operand a, b, dst;
    uint32_t count;
    uint32_t source_offset;
};

// A control-packet field: a 48-bit little-endian address, as the back end patches it.
constexpr uint64_t packet_field_bytes = 6;

// Assembles each word from single bytes, lowest first, so the program needs no alignment and the
// host's byte order does not matter.
class word_reader {
public:
    word_reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint32_t next() {
        // pos_ never exceeds size_, so the subtraction cannot wrap, as pos_ + 4 might.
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
        case emu::op_copy_via_packet:
            return "COPY_VIA_PACKET";
        default:
            return "?";
    }
}

std::vector<instruction> decode(const uint8_t* program, std::size_t size) {
    word_reader words(program, size);
    uint32_t magic = words.next();
    if (magic != emu::program_magic) throw program_error("no program magic (found " + hex(magic) + ")");
    uint32_t count = words.next();
    std::vector<instruction> ops;
    // No room is reserved from `count`, which comes from the program: a count that is too large
    // ends in the reader's truncation error instead of a huge allocation.
    for (uint32_t i = 0; i < count; ++i) {
        // Zeroes the fields that an op does not use, such as b for a copy.
        instruction op{};
        op.code = words.next();
        switch (op.code) {
            case emu::op_copy:
                op.a = words.nextOperand();
                op.dst = words.nextOperand();
                op.count = words.next();
                break;
            case emu::op_copy_via_packet:
                op.a = words.nextOperand();
                op.source_offset = words.next();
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

// out[i] = a[i] op b[i] over `count` elements.
void combine(const instruction& op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    const element_op which = op.code == emu::op_add_i8     ? element_op::add_i8
                             : op.code == emu::op_add_bf16 ? element_op::add_bf16
                                                           : element_op::mul_bf16;
    combine_elements(which, a, b, out, count);
}

// Element ops stream through fixed blocks on the stack, so that an op allocates nothing. A
// destination that shares bytes with a source at another place would see its own writes:
// then the sources are read whole first, as the op is defined.
void runElements(const instruction& op, operand_memory& memory) {
    const uint64_t width = op.code == emu::op_add_i8 ? 1 : 2;
    // The product needs 64 bits: 0x80000000 bf16 elements are 0x100000000 bytes, which would be 0
    // in 32.
    const uint64_t bytes = uint64_t{op.count} * width;
    // All three ranges are checked before any write, so an op refused here leaves its destination
    // untouched.
    memory.check(op.a.arg, op.a.offset, bytes);
    memory.check(op.b.arg, op.b.offset, bytes);
    memory.check(op.dst.arg, op.dst.offset, bytes);
    // The very same place is fine, since each element is read before it is written. With dst one
    // element past a, storing out[0] would change a[1]. One place reached through two different
    // arguments also counts as shifted, which costs copies but gives the same result.
    const auto shifted = [&](const operand& source) {
        return memory.overlap(source.arg, source.offset, op.dst.arg, op.dst.offset, bytes) &&
               !(source.arg == op.dst.arg && source.offset == op.dst.offset);
    };
    if (shifted(op.a) || shifted(op.b)) {
        std::vector<uint8_t> a = memory.read(op.a.arg, op.a.offset, bytes);
        std::vector<uint8_t> b = memory.read(op.b.arg, op.b.offset, bytes);
        std::vector<uint8_t> out(bytes);
        combine(op, a.data(), b.data(), out.data(), op.count);
        memory.write(op.dst.arg, op.dst.offset, out.data(), bytes);
        return;
    }
    // Without captures the lambda converts to a plain function pointer, so the instruction travels
    // through `context`.
    const auto direct = [](const void* context, const uint8_t* a, const uint8_t* b, uint8_t* out) {
        const instruction& i = *static_cast<const instruction*>(context);
        combine(i, a, b, out, i.count);
    };
    // True means the memory has done the whole op through `direct`; false means the blocks below
    // must do it.
    if (memory.visit_ranges(op.a.arg, op.a.offset, op.b.arg, op.b.offset, op.dst.arg, op.dst.offset, bytes, direct,
                            &op))
        return;
    constexpr uint64_t blockBytes = 4096;
    uint8_t a[blockBytes], b[blockBytes], out[blockBytes];
    // The block size is a multiple of both widths, so no element is split. 3000 bf16 elements are
    // 6000 bytes: one block of 4096, then one of 1904 holding 952 elements.
    for (uint64_t done = 0; done < bytes; done += blockBytes) {
        const uint64_t n = std::min(blockBytes, bytes - done);
        memory.read_to(op.a.arg, op.a.offset + done, n, a);
        memory.read_to(op.b.arg, op.b.offset + done, n, b);
        combine(op, a, b, out, static_cast<std::size_t>(n / width));
        memory.write(op.dst.arg, op.dst.offset + done, out, n);
    }
}

// The accelerator's DMA takes its source address from the packet in device memory, so a
// packet that was never patched, uploaded or bound names no buffer and the run fails.
void copyViaPacket(const instruction& op, operand_memory& memory) {
    uint8_t field[packet_field_bytes];
    memory.read_to(op.a.arg, op.a.offset, packet_field_bytes, field);
    uint64_t address = 0;
    // Runs from the last byte to the first because the lowest comes first in memory: 00 10 00 00
    // 00 00 gives 0x1000.
    for (uint64_t i = packet_field_bytes; i > 0; --i) address = address << 8 | field[i - 1];
    memory.copy_from_address(address, op.source_offset, op.dst.arg, op.dst.offset, op.count);
}

void execute(const instruction& op, operand_memory& memory) {
    switch (op.code) {
        case emu::op_copy:
            return memory.copy(op.a.arg, op.a.offset, op.dst.arg, op.dst.offset, op.count);
        case emu::op_copy_via_packet:
            return copyViaPacket(op, memory);
        // decode has already refused unknown codes, so only the three element ops arrive here.
        default:
            return runElements(op, memory);
    }
}

}  // namespace

// Reads the range and discards the bytes, leaving it to read to refuse a bad one.
void operand_memory::check(uint32_t arg, uint64_t offset, uint64_t size) { read(arg, offset, size); }

void operand_memory::read_to(uint32_t arg, uint64_t offset, uint64_t size, uint8_t* out) {
    std::vector<uint8_t> bytes = read(arg, offset, size);
    std::copy(bytes.begin(), bytes.end(), out);
}

// The source is read whole before the write begins, so overlapping ranges copy correctly.
void operand_memory::copy(uint32_t srcArg, uint64_t srcOffset, uint32_t dstArg, uint64_t dstOffset, uint64_t size) {
    std::vector<uint8_t> bytes = read(srcArg, srcOffset, size);
    write(dstArg, dstOffset, bytes.data(), bytes.size());
}

// Assuming an overlap is the cautious answer: runElements then reads its sources whole, which
// costs memory but cannot give a wrong result.
bool operand_memory::overlap(uint32_t, uint64_t, uint32_t, uint64_t, uint64_t) { return true; }

// False without calling the visitor sends runElements on to its blocks.
bool operand_memory::visit_ranges(uint32_t, uint64_t, uint32_t, uint64_t, uint32_t, uint64_t, uint64_t, range_visitor,
                                  const void*) {
    return false;
}

void interpret(const uint8_t* program, std::size_t size, operand_memory& memory) {
    std::vector<instruction> ops = decode(program, size);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        try {
            execute(ops[i], memory);
        } catch (const program_error& e) {
            // Adds the op's position, counted from 0, and its name. Errors from decode arise
            // outside this try and keep their own text, and exceptions of other types pass through
            // unchanged.
            throw program_error("op " + std::to_string(i) + " (" + opName(ops[i].code) + "): " + e.what());
        }
    }
}

}  // namespace vexa::detail
