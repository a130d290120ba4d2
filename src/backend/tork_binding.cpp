// Kernel-argument binding of tork_vexa: no operation code and no instruction stream, so a
// "vexa_id" is the argument position itself.

#include <string>

#include "backend/binding_sets.h"
#include "backend/external_buffer_entry.h"
#include "backend/kernel_arguments.h"
#include "backend/tork_vexa.h"

namespace ostrelrt {

// The ELF flow sets buffers on the runs by name, while the other flow only fills the position
// tables that bind_run_args reads later.
void tork_vexa::bind_model_args(std::vector<std::map<std::string, uint64_t>>&,
                                std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo&,
                                std::vector<vexa::bo>& inputs, std::vector<vexa::bo>&, std::vector<vexa::bo>&) {
    // boMaps is indexed only in the ELF flow; otherwise the input count stands in for its size.
    check_binding_sets(inputs.size(), num_sets_, {{"boMaps", elf_flow_ ? boMaps.size() : inputs.size()}});
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (int g = 0; g < txn_count_; ++g) {
            vexa::run& run = run_at(int(i), g);
            const json::Value* entries = external_buffers_of(ext_buffers_, g);
            // A subgraph without entries keeps the positions it already has.
            if (!entries) continue;
            for (const auto& member : entries->GetObject()) {
                // The entry is read before its name is tested, so a bad "vexa_id" throws even for
                // a nameless entry.
                const external_buffer_entry entry = read_external_buffer_entry(member.value);
                if (!entry.name) continue;
                if (!elf_flow_) {
                    // Only positions are learnt here; the runs get their buffers per run.
                    if (const std::optional<buffer_kind> kind = external_buffer_kind(*entry.name, false))
                        position_table(*kind)[size_t(g)] = int32_t(entry.vexa_id);
                    continue;
                }
                // A name absent from the set's map is skipped and its argument left as it was.
                const auto named = boMaps[i].find(*entry.name);
                if (named != boMaps[i].end()) run.set_arg_at_index(int(entry.vexa_id), named->second);
            }
        }
    }
}

void tork_vexa::bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                              int set) {
    vexa::run& run = run_at(set, subgraph);
    const size_t g = size_t(subgraph);
    // This precedes the argument calls because they take their indexes from the position tables.
    record_positions(subgraph, false, 0);
    // Empty weights become a 4-byte zero argument, whereas an empty spill leaves its argument
    // untouched.
    if (weights)
        run.set_arg_at_index(wts_arg_idx_[g], weights);
    else
        set_u32_arg(run, wts_arg_idx_[g], 0);
    run.set_arg_at_index(ifm_arg_idx_[g], input);
    run.set_arg_at_index(ofm_arg_idx_[g], output);
    if (spill) run.set_arg_at_index(spill_arg_idx_[g], spill);
}

}  // namespace ostrelrt
