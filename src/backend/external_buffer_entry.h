#pragma once

// The entries of an external_buffer_id.json "external_buffers" object as the kernel-argument
// binding reads them: each names a buffer and gives its index among the kernel's buffer
// arguments ("vexa_id").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ostrelrt {

enum class buffer_kind { input, output, weights, spill, ctrl_pkt };

// The kind of the buffer an entry names: the first of input ("ifm_ddr"), output ("ofm_ddr"),
// weights ("wts_ddr" or "coalesed_weights"), spill ("spill") and, when `withCtrlPkt`, control
// packet ("runtime_control_packet") whose substring `name` contains; nothing when none does.
std::optional<buffer_kind> external_buffer_kind(const std::string& name, bool withCtrlPkt);

struct external_buffer_entry {
    std::optional<std::string> name;  // nothing when the entry has no string "name"
    uint64_t vexa_id = 0;
};

// The device runtime takes kernel arguments 0 to 63.
inline constexpr uint64_t kKernelArgumentCount = 64;

// Reads one entry of a back end whose buffer arguments start at `firstPosition`. A "vexa_id"
// that is missing, not an unsigned integer (negative, fractional, another type) or beyond the
// kernel's arguments (`firstPosition` + vexa_id not below kKernelArgumentCount) throws
// std::runtime_error "[Error] vexa_id field not specified in external_buffer_id.json".
external_buffer_entry read_external_buffer_entry(const json::Value& entry, int32_t firstPosition = 0);

// The "external_buffers" object of subgraph `subgraph`, or null when that subgraph has none
// (no such file, or its file holds no object there).
const json::Value* external_buffers_of(const std::vector<json::Value>& perSubgraph, int subgraph);

// The position a binding records for an entry: `firstPosition` + vexa_id when vexa_id <= 4,
// else the position held so far.
int32_t recorded_position(uint64_t vexaId, int32_t current, int32_t firstPosition);

}  // namespace ostrelrt
