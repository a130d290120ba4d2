// Programs of the emulated accelerator, run over device buffers: in an instruction buffer as
// the back end builds it from a transaction binary, as a raw instruction buffer, and in an
// ELF file.
//
// Input: one byte choosing the form (0: the rest is the program of a transaction binary;
// 1: the rest is the whole instruction buffer; 2: the rest is the program of an ELF file), then
// the bytes. The instruction buffer's run gets the operation code and the buffer's word count. The run binds buffers of
// several sizes, a sub-buffer, a released buffer's address, a raw value of the wrong size and an empty buffer; one more
// buffer is bound nowhere.
//
// Whatever the program, the run either completes or fails as a command in the error state
// (runlist::command_error); memory bound nowhere is never touched.

#include <vexa/emu.h>
#include <vexa/vexa.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend/transaction_binary.h"
#include "device.h"
#include "fuzz_support.h"

namespace {

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + 37 * i);
    return bytes;
}

vexa::bo deviceBuffer(const vexa::device& device, std::size_t size, uint8_t seed) {
    vexa::ext::bo buffer(device, size);
    const std::vector<uint8_t> bytes = pattern(size, seed);
    buffer.write(bytes.data(), size, 0);
    buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, size, 0);
    return buffer;
}

void setAddress(vexa::run& run, int index, uint64_t deviceAddress) {
    const uint64_t address = deviceAddress + vexa::emu::accelerator_base;
    run.set_arg_at_index(index, &address, sizeof address);
}

// The instruction buffer for `stream`, as the back end uploads it.
vexa::bo instructionBuffer(const ostrelrt::DeviceContext& context, const std::vector<uint8_t>& stream) {
    vexa::bo buffer(context.hwContext, stream.size(), vexa::bo_flag_instruction, context.kernel.group_id(1));
    buffer.write(stream.data(), stream.size(), 0);
    buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, stream.size(), 0);
    return buffer;
}

std::vector<uint8_t> transactionStream(const std::vector<uint8_t>& program) {
    std::vector<uint8_t> binary(16 + program.size(), 0);
    std::copy(program.begin(), program.end(), binary.begin() + 16);
    const uint32_t total = uint32_t(binary.size());
    for (int i = 0; i < 4; ++i) binary[12 + i] = uint8_t(total >> (8 * i));
    return ostrelrt::serialize_transaction(binary);
}

void execute(const ostrelrt::DeviceContext& context, const vexa::run& run) {
    vexa::runlist list(context.hwContext);
    list.add(run);
    ostrel_fuzz::accepting<vexa::runlist::command_error>([&] {
        try {
            list.execute();
            list.wait(std::chrono::milliseconds(0));
        } catch (const vexa::runlist::command_error& e) {
            if (e.get_command_state() != KDS_CMD_STATE_ERROR)
                ostrel_fuzz::broken("a program ended in command state " + std::to_string(e.get_command_state()));
            throw;
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const bool quiet = (vexa::emu::set_event_capacity(64), true);
    (void)quiet;
    const ostrelrt::DeviceContext& context = *ostrel_fuzz::deviceContext();
    const int form = data[0] % 3;
    const std::vector<uint8_t> body(data + 1, data + size);

    std::vector<vexa::bo> buffers;
    for (std::size_t n : {1, 16, 64, 256}) buffers.push_back(deviceBuffer(context.device, n, uint8_t(n)));
    const vexa::bo sub(buffers[3], 64, 32);
    const vexa::bo bystander = deviceBuffer(context.device, 64, 7);
    const std::vector<uint8_t> untouched = vexa::emu::device_bytes(bystander);
    const uint64_t released = deviceBuffer(context.device, 8, 9).address();
    const uint32_t shortValue = 0x80000000;

    ostrel_fuzz::accepting<>([&] {
        vexa::elf elf;
        vexa::module module;
        vexa::ext::kernel elfKernel;
        vexa::bo instructions;
        vexa::run run;
        if (form == 2) {
            const std::string path = (ostrel_fuzz::freshScratch() / "program.elf").string();
            std::string file =
                "\x7f"
                "ELF";
            file.append(body.begin(), body.end());
            ostrel_fuzz::writeFile(path, file);
            elf = vexa::elf(path);
            module = vexa::module(elf);
            elfKernel = vexa::ext::kernel(context.hwContext, module, "KPX");
            run = vexa::run(elfKernel);
            for (std::size_t i = 0; i < buffers.size(); ++i) run.set_arg_at_index(int(3 + i), buffers[i]);
            run.set_arg_at_index(7, sub);
            run.set_arg_at_index(8, vexa::bo());
        } else {
            instructions = instructionBuffer(context, form == 0 ? transactionStream(body) : body);
            run = vexa::run(context.kernel);
            // The operation code and word count as the back end binds them.
            const uint64_t operation = 2, words = instructions.size() / 4;
            run.set_arg_at_index(0, &operation, sizeof operation);
            run.set_arg_at_index(1, instructions);
            run.set_arg_at_index(2, &words, sizeof words);
            for (std::size_t i = 0; i < buffers.size(); ++i) setAddress(run, int(3 + i), buffers[i].address());
            setAddress(run, 7, sub.address());
            setAddress(run, 8, released);
        }
        run.set_arg_at_index(9, &shortValue, sizeof shortValue);
        execute(context, run);
    });
    if (vexa::emu::device_bytes(bystander) != untouched) ostrel_fuzz::broken("a buffer bound nowhere was written");
    return 0;
}
