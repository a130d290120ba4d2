/*
 * Turns the JSON entries of one subgraph into a buffer kind and a kernel-argument position,
 * throwing on an unusable index and answering with nothing for an unrecognised name or an absent
 * object.
 */
#include "backend/external_buffer_entry.h"

#include <stdexcept>

namespace ostrelrt {

std::optional<buffer_kind> external_buffer_kind(const std::string& name, bool withCtrlPkt) {
    auto has = [&name](const char* text) { return name.find(text) != std::string::npos; };
    // Order decides for a name holding several markers: one with both "ifm_ddr" and "spill" is an
    // input.
    if (has("ifm_ddr")) return buffer_kind::input;
    if (has("ofm_ddr")) return buffer_kind::output;
    if (has("wts_ddr") || has("coalesed_weights")) return buffer_kind::weights;
    if (has("spill")) return buffer_kind::spill;
    if (withCtrlPkt && has("runtime_control_packet")) return buffer_kind::ctrl_pkt;
    return std::nullopt;
}

external_buffer_entry read_external_buffer_entry(const json::Value& entry, int32_t firstPosition) {
    const std::optional<uint64_t> id = json::uint64Member(entry, "vexa_id");
    // An index the runtime refuses would surface as its own error, which names no vexa_id.
    if (!id || *id >= kKernelArgumentCount - uint64_t(firstPosition))
        throw std::runtime_error("[Error] vexa_id field not specified in external_buffer_id.json");
    return {json::stringMember(entry, "name"), *id};
}

const json::Value* external_buffers_of(const std::vector<json::Value>& perSubgraph, int subgraph) {
    if (subgraph < 0 || std::size_t(subgraph) >= perSubgraph.size()) return nullptr;
    const json::Value& buffers = perSubgraph[std::size_t(subgraph)];
    return buffers.IsObject() ? &buffers : nullptr;
}

int32_t recorded_position(uint64_t vexaId, int32_t current, int32_t firstPosition) {
    return vexaId <= 4 ? firstPosition + int32_t(vexaId) : current;
}

}  // namespace ostrelrt
