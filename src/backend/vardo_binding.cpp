// Kernel-argument binding of vardo_ai_vexa: positions 0 to 2 carry the operation code and the
// instruction stream; the buffers follow at the positions external_buffer_id.json gives.

#include <string>

#include "backend/binding_sets.h"
#include "backend/external_buffer_entry.h"
#include "backend/kernel_arguments.h"
#include "backend/vardo_ai_vexa.h"

namespace ostrelrt {
namespace {

// One of these two goes into argument 0 of a run, chosen by elf_flow_. The ELF flow puts 0 in
// arguments 1 and 2, where the transaction flow puts its instruction buffer and length.
constexpr uint64_t kTransactionOpcode = 2;
constexpr uint64_t kElfOpcode = 3;
// A "vexa_id" counts the kernel's buffer arguments, which follow the three fixed ones.
constexpr int32_t kFirstBufferPosition = 3;

}  // namespace

void vardo_ai_vexa::bind_model_args(std::vector<std::map<std::string, uint64_t>>& addressMaps,
                                    std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo& weights,
                                    std::vector<vexa::bo>& inputs, std::vector<vexa::bo>& outputs,
                                    std::vector<vexa::bo>& spills) {
    // The counts are checked before any argument is set, so a rejected call leaves the runs as
    // they were. Without control packets addressMaps is not read, and inputs.size() stands in for
    // its size so that the check passes. A failure later in the loop is not rolled back: sets
    // bound before it stay bound.
    check_binding_sets(inputs.size(), num_sets_,
                       {{"outputs", outputs.size()},
                        {"boMaps", boMaps.size()},
                        {"addressMaps", ctrl_pkt_enabled_ ? addressMaps.size() : inputs.size()}});
    // One struct serves the whole loop: weights and spills[0] are shared by all sets, while input,
    // output and C are replaced for each set. It points at the caller's buffers and must not
    // outlive this call.
    model_set_buffers set;
    set.weights = &weights;
    set.spill = spills.empty() ? nullptr : &spills[0];
    set.W = accelerator_address(weights);
    set.S = spills.empty() ? 0 : accelerator_address(spills[0]);
    for (size_t i = 0; i < inputs.size(); ++i) {
        set.input = &inputs[i];
        set.output = &outputs[i];
        set.I = accelerator_address(inputs[i]);
        set.O = accelerator_address(outputs[i]);
        set.C = 0;
        if (ctrl_pkt_enabled_) {
            // The accelerator must find the set's addresses in the packet before any run starts.
            vexa::bo& packet = ctrl_pkt_bos_.at(i);
            set.C = accelerator_address(packet);
            patch_control_packet(addressMaps[i], set.I, set.O, uint32_t(i));
            // The order matters: patching fills the host copy, the write puts it into the buffer
            // and the sync moves it to the device. The write takes packet.size() bytes, so the
            // host copy must be at least that long.
            packet.write(ctrl_pkts_[i].data(), packet.size(), 0);
            packet.sync(VEX_BO_SYNC_BO_TO_DEVICE, packet.size(), 0);
        }
        // Every subgraph's run of the set; with one subgraph that is run i.
        for (int g = 0; g < txn_count_; ++g) bind_model_run(int(i), g, boMaps[i], set);
    }
}

void vardo_ai_vexa::bind_model_run(int set, int subgraph, const std::map<std::string, vexa::bo>& boMap,
                                   const model_set_buffers& buffers) {
    vexa::run& run = run_at(set, subgraph);
    const size_t g = size_t(subgraph);
    // The transaction flow hands the accelerator addresses, the ELF flow the buffers.
    auto bind = [&](int32_t position, const vexa::bo& buffer, uint64_t address) {
        if (elf_flow_)
            run.set_arg_at_index(position, buffer);
        else
            set_u64_arg(run, position, address);
    };
    if (const json::Value* entries = external_buffers_of(ext_buffers_, subgraph)) {
        for (const auto& member : entries->GetObject()) {
            const external_buffer_entry entry = read_external_buffer_entry(member.value, kFirstBufferPosition);
            if (!entry.name) continue;
            // A buffer the runner names itself goes where its "vexa_id" says.
            const auto named = boMap.find(*entry.name);
            if (named != boMap.end()) {
                const int32_t position = kFirstBufferPosition + int32_t(entry.vexa_id);
                if (elf_flow_)
                    run.set_arg_at_index(position, named->second);
                else if (entry.vexa_id <= 4)
                    set_u64_arg(run, position, accelerator_address(named->second));
                continue;
            }
            const std::optional<buffer_kind> kind = external_buffer_kind(*entry.name, true);
            if (!kind) continue;
            int32_t& position = position_table(*kind)[g];
            position = recorded_position(entry.vexa_id, position, kFirstBufferPosition);
            switch (*kind) {
                case buffer_kind::input:
                    bind(position, *buffers.input, buffers.I);
                    break;
                case buffer_kind::output:
                    bind(position, *buffers.output, buffers.O);
                    break;
                case buffer_kind::weights:
                    bind(position, *buffers.weights, buffers.W);
                    break;
                case buffer_kind::spill:
                    if (buffers.spill) bind(position, *buffers.spill, buffers.S);
                    break;
                case buffer_kind::ctrl_pkt:
                    set_u64_arg(run, position, buffers.C);
                    break;
            }
        }
    }
    if (elf_flow_) {
        set_u64_arg(run, 0, kElfOpcode);
        set_u32_arg(run, 1, 0);
        set_u32_arg(run, 2, 0);
    } else {
        const vexa::bo& instructions = instr_bos_.at(g);
        set_u64_arg(run, 0, kTransactionOpcode);
        run.set_arg_at_index(1, instructions);
        set_u64_arg(run, 2, instructions.size() / 4);
        set_u64_arg(run, ctrl_pkt_arg_idx_[g], buffers.C);
    }
}

void vardo_ai_vexa::bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                                  int set) {
    vexa::run& run = run_at(set, subgraph);
    const size_t g = size_t(subgraph);
    const uint64_t W = accelerator_address_or_zero(weights);
    const uint64_t I = accelerator_address_or_zero(input);
    const uint64_t O = accelerator_address_or_zero(output);
    const uint64_t S = accelerator_address_or_zero(spill);
    // Must run before the arguments are set, because the code below reads its positions from the
    // tables filled here.
    record_positions(subgraph, true, kFirstBufferPosition);

    if (!elf_flow_) {
        const vexa::bo& instructions = instr_bos_.at(g);
        set_u64_arg(run, 0, kTransactionOpcode);
        run.set_arg_at_index(1, instructions);
        set_u64_arg(run, 2, instructions.size() / 4);
        set_u64_arg(run, wts_arg_idx_[g], W);
        set_u64_arg(run, ifm_arg_idx_[g], I);
        set_u64_arg(run, ofm_arg_idx_[g], O);
        // This path neither patches nor uploads a control packet, so the run is given address 0
        // for it.
        set_u64_arg(run, ctrl_pkt_arg_idx_[g], 0);
        if (spill) set_u64_arg(run, spill_arg_idx_[g], S);
    } else {
        set_u64_arg(run, 0, kElfOpcode);
        set_u32_arg(run, 1, 0);
        set_u32_arg(run, 2, 0);
        // A run argument cannot be taken from a null weights buffer here, so a zero value fills
        // its position instead.
        if (weights)
            run.set_arg_at_index(wts_arg_idx_[g], weights);
        else
            set_u32_arg(run, wts_arg_idx_[g], 0);
        run.set_arg_at_index(ifm_arg_idx_[g], input);
        run.set_arg_at_index(ofm_arg_idx_[g], output);
        if (spill) run.set_arg_at_index(spill_arg_idx_[g], spill);
    }
}

// Shared by tork_vexa: only the four buffers change; positions stay as the last binding left them.
void vardo_ai_vexa::rebind_run_buffers(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill,
                                       int subgraph, int set) {
    vexa::run& run = run_at(set, subgraph);
    const size_t g = size_t(subgraph);
    // Arguments 0 to 2 and the control-packet argument are not written here, so the run must have
    // been bound before. In the transaction flow the run receives bare addresses, and the caller
    // has to keep the buffers alive until it has finished.
    if (!elf_flow_) {
        const uint64_t W = accelerator_address_or_zero(weights);
        const uint64_t I = accelerator_address_or_zero(input);
        const uint64_t O = accelerator_address_or_zero(output);
        const uint64_t S = accelerator_address_or_zero(spill);
        set_u64_arg(run, wts_arg_idx_[g], W);
        set_u64_arg(run, ifm_arg_idx_[g], I);
        set_u64_arg(run, ofm_arg_idx_[g], O);
        set_u64_arg(run, spill_arg_idx_[g], S);
    } else {
        run.set_arg_at_index(wts_arg_idx_[g], weights);
        run.set_arg_at_index(ifm_arg_idx_[g], input);
        run.set_arg_at_index(ofm_arg_idx_[g], output);
        run.set_arg_at_index(spill_arg_idx_[g], spill);
    }
}

}  // namespace ostrelrt
