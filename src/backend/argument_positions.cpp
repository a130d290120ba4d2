// Where a back end's runs and argument positions are found, with the indices checked.

#include <stdexcept>
#include <string>

#include "backend/external_buffer_entry.h"
#include "backend/vardo_ai_vexa.h"

namespace ostrelrt {

vexa::run& vardo_ai_vexa::run_at(int set, int subgraph) {
    // Without the subgraph check, an index equal to txn_count_ would silently reach the next set's
    // first run.
    if (set < 0 || set >= num_sets_ || subgraph < 0 || subgraph >= txn_count_)
        throw std::out_of_range("no run of buffer set " + std::to_string(set) + " and subgraph " +
                                std::to_string(subgraph) + " (" + std::to_string(num_sets_) + " sets, " +
                                std::to_string(txn_count_) + " subgraphs)");
    // Runs lie set by set: with 3 subgraphs, set 2 and subgraph 1 give index 7.
    return runs_[size_t(set) * size_t(txn_count_) + size_t(subgraph)];
}

std::vector<int32_t>& vardo_ai_vexa::position_table(buffer_kind kind) {
    switch (kind) {
        case buffer_kind::input:
            return ifm_arg_idx_;
        case buffer_kind::output:
            return ofm_arg_idx_;
        case buffer_kind::weights:
            return wts_arg_idx_;
        case buffer_kind::spill:
            return spill_arg_idx_;
        case buffer_kind::ctrl_pkt:
            break;
    }
    return ctrl_pkt_arg_idx_;
}

void vardo_ai_vexa::record_positions(int subgraph, bool withCtrlPkt, int32_t firstPosition) {
    const json::Value* entries = external_buffers_of(ext_buffers_, subgraph);
    // A subgraph without an object keeps the positions it already had.
    if (!entries) return;
    for (const auto& member : entries->GetObject()) {
        // Read before the name is looked at, so even a nameless entry throws on a bad vexa_id;
        // positions recorded from earlier entries then remain.
        const external_buffer_entry entry = read_external_buffer_entry(member.value, firstPosition);
        if (!entry.name) continue;
        if (const std::optional<buffer_kind> kind = external_buffer_kind(*entry.name, withCtrlPkt)) {
            int32_t& position = position_table(*kind)[size_t(subgraph)];
            // With firstPosition 3, vexa_id 2 records 5 while vexa_id 7 changes nothing. Among
            // entries of one kind, the last with an id up to 4 wins.
            position = recorded_position(entry.vexa_id, position, firstPosition);
        }
    }
}

}  // namespace ostrelrt
