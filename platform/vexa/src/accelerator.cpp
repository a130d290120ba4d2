#include "accelerator.h"

#include "argument_memory.h"
#include "interpreter.h"
#include "kernel_hooks.h"
#include "program_source.h"

namespace vexa::detail {
namespace {

std::shared_ptr<const arg_table> snapshot(run_impl& run) {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.executed) run.executed = std::make_shared<const arg_table>(run.args);
    return run.executed;
}

}  // namespace

run_result execute_run(const std::shared_ptr<run_impl>& run) {
    const std::shared_ptr<const arg_table> shared = snapshot(*run);
    const arg_table& args = *shared;
    argument_memory memory(args);
    const kernel_impl& kernel = *run->kernel;
    try {
        if (emu::kernel_hook hook = find_kernel_hook(kernel.name)) {
            emu::kernel_call call(access::make<vexa::run>(run), kernel.name, memory);
            kds_cmd_state state = hook(call);
            if (state == KDS_CMD_STATE_COMPLETED) return {};
            return {state, "kernel hook of " + kernel.name + " ended in state " + std::to_string(state)};
        }
        const std::vector<uint8_t> program = program_of(kernel, args);
        if (program.empty()) return {};
        interpret(program.data(), program.size(), memory);
        return {};
    } catch (const std::exception& e) {
        return {KDS_CMD_STATE_ERROR, e.what()};
    }
}

}  // namespace vexa::detail
