#include "program_source.h"

#include <cstring>
#include <optional>
#include <string>

#include "interpreter.h"

namespace vexa::detail {
namespace {

constexpr std::size_t streamHeaderBytes = 8;        // operation code, stream size
constexpr std::size_t transactionHeaderBytes = 16;  // its bytes 12-15 hold the binary's size
constexpr uint64_t transactionOperation = 2;

uint32_t wordAt(const uint8_t* bytes, std::size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

// The 8-byte raw value of argument `index`, or nothing when it holds none.
std::optional<uint64_t> rawValue(const arg_table& args, int index) {
    auto it = args.find(index);
    if (it == args.end() || it->second.kind != emu::arg_kind::bytes || it->second.bytes.size() != 8)
        return std::nullopt;
    uint64_t value = 0;
    for (std::size_t i = 8; i > 0; --i) value = value << 8 | it->second.bytes[i - 1];
    return value;
}

std::string describe(const std::optional<uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("no 8-byte value");
}

// A plain kernel carries out a transaction as the back end binds it: argument 0 holds the
// operation code and argument 2 the instruction stream's length in 32-bit words.
void checkOperation(const arg_table& args) {
    const std::optional<uint64_t> operation = rawValue(args, 0);
    if (operation != transactionOperation) {
        throw program_error("argument 0 holds " + describe(operation) + ", not the transaction operation code " +
                            std::to_string(transactionOperation));
    }
}

void checkWordCount(const arg_table& args, uint32_t streamSize) {
    const std::optional<uint64_t> words = rawValue(args, 2);
    if (words != streamSize / 4) {
        throw program_error("argument 2 holds " + describe(words) + ", not the instruction stream's " +
                            std::to_string(streamSize / 4) + " words");
    }
}

// The program in the stream of `size` bytes at `stream`.
std::vector<uint8_t> payloadOfStream(const uint8_t* stream, std::size_t size, const arg_table& args) {
    if (size < streamHeaderBytes + transactionHeaderBytes) {
        throw program_error("instruction buffer of " + std::to_string(size) + " bytes holds no stream");
    }
    uint32_t operation = wordAt(stream, 0);
    if (operation != 0) throw program_error("instruction stream operation " + std::to_string(operation) + " is not 0");
    uint32_t streamSize = wordAt(stream, 4);
    if (streamSize < streamHeaderBytes + transactionHeaderBytes || streamSize > size) {
        throw program_error("instruction stream size " + std::to_string(streamSize) + " does not fit its buffer of " +
                            std::to_string(size) + " bytes");
    }
    uint32_t total = wordAt(stream, streamHeaderBytes + 12);
    if (total != streamSize - streamHeaderBytes) {
        throw program_error("transaction size " + std::to_string(total) + " disagrees with stream size " +
                            std::to_string(streamSize));
    }
    checkWordCount(args, streamSize);
    return {stream + streamHeaderBytes + transactionHeaderBytes, stream + streamSize};
}

// Reads the program straight from the buffer's device copy, which it copies no more of.
std::vector<uint8_t> payloadOfBuffer(const bo_impl& buffer, const arg_table& args) {
    std::shared_lock<std::shared_mutex> lock(buffer.storage->mutex);
    return payloadOfStream(buffer.storage->device.data() + buffer.offset, buffer.size, args);
}

}  // namespace

std::vector<uint8_t> program_of(const kernel_impl& kernel, const arg_table& args) {
    if (kernel.module) {
        const std::vector<uint8_t>& file = kernel.module->elf->bytes;
        return std::vector<uint8_t>(file.begin() + 4, file.end());
    }
    for (const auto& [index, value] : args) {
        if (value.kind != emu::arg_kind::buffer || (value.flags & bo_flag_instruction) == 0) continue;
        std::shared_ptr<bo_impl> buffer = value.buffer.lock();
        if (!buffer) {
            throw program_error("instruction buffer " + std::to_string(value.buffer_id) + " of argument " +
                                std::to_string(index) + " is released");
        }
        checkOperation(args);
        return payloadOfBuffer(*buffer, args);
    }
    throw program_error("a run of kernel " + kernel.name + " has no instruction buffer");
}

}  // namespace vexa::detail
