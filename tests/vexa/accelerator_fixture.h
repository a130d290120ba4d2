#pragma once

// An opened accelerator for the runtime's self-tests: a device with a registered container,
// its hardware context and kernel "KPX", and helpers for buffers and runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixtures/qxe_program.h"
#include "vexa/emu.h"
#include "vexa/vexa.h"

namespace vexa_test {

inline std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Forgets what earlier tests in the same process left behind (ctest runs each test in a
// process of its own; a plain run of the executable does not), and turns the event log on: the
// self-tests read it.
struct FreshEmulator {
    FreshEmulator() {
        vexa::emu::reset();
        vexa::emu::set_event_log(true);
    }
};

class Accelerator : public ::testing::Test, private FreshEmulator {
protected:
    Accelerator() {
        containerPath = dir.write("ctrl_pkts.vexbin", "container bytes").string();
        container = vexa::vexbin(containerPath);
        device.register_vexbin(container);
        context = vexa::hw_context(device, container.get_uuid(), {{"priority", 512}});
        kernel = vexa::kernel(context, "KPX");
    }

    // A root buffer holding `content` in both copies.
    vexa::bo deviceBuffer(const std::string& content) {
        vexa::ext::bo buffer(device, content.size());
        buffer.write(content.data(), content.size(), 0);
        buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, content.size(), 0);
        return buffer;
    }

    // An instruction buffer as the back end makes it from a transaction binary, uploaded.
    vexa::bo instructionBuffer(const std::string& transactionBinary) {
        return instructionBuffer(transactionBinary, context);
    }
    vexa::bo instructionBuffer(const std::string& transactionBinary, const vexa::hw_context& on) {
        std::string stream = ostrel_test::instructionStream(transactionBinary);
        vexa::bo buffer(on, stream.size(), vexa::bo_flag_instruction, kernel.group_id(1));
        buffer.write(stream.data(), stream.size(), 0);
        buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, stream.size(), 0);
        return buffer;
    }

    // A run of "KPX" whose instruction buffer (argument 1) carries `program`, with the operation
    // code and the word count the back end binds beside it.
    vexa::run programRun(const ostrel_test::QxeProgram& program) { return programRun(program, kernel, context); }
    // The same on a kernel of another context.
    vexa::run programRun(const ostrel_test::QxeProgram& program, const vexa::kernel& on,
                         const vexa::hw_context& onContext) {
        vexa::run r(on);
        const std::string binary = program.transactionBinary();
        instructions.push_back(instructionBuffer(binary, onContext));
        bindTransaction(r, instructions.back(), ostrel_test::instructionStream(binary).size() / 4);
        return r;
    }

    // Arguments 0 to 2 of a transaction: operation code 2, `stream` and its length in words.
    static void bindTransaction(vexa::run& r, const vexa::bo& stream, uint64_t words) {
        const uint64_t operation = 2;
        r.set_arg_at_index(0, &operation, sizeof operation);
        r.set_arg_at_index(1, stream);
        r.set_arg_at_index(2, &words, sizeof words);
    }

    static void bindAddress(vexa::run& r, int index, const vexa::bo& buffer) {
        uint64_t address = buffer.address() + vexa::emu::accelerator_base;
        r.set_arg_at_index(index, &address, sizeof address);
    }

    // Executes `runs` as one runlist and waits; rethrows a command_error.
    void runAll(const std::vector<vexa::run>& runs) {
        vexa::runlist list(context);
        for (const auto& r : runs) list.add(r);
        list.execute();
        list.wait(std::chrono::milliseconds(1000));
    }

    ostrel_test::TempDir dir;
    std::string containerPath;
    vexa::device device{0};
    vexa::vexbin container;
    vexa::hw_context context;
    vexa::kernel kernel;
    std::vector<vexa::bo> instructions;
};

}  // namespace vexa_test
