#pragma once

// ctrlPktPatch.json: where the 48-bit address fields of the control-packet image lie and
// which buffer each one names.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt {

struct ctrl_pkt_patch {
    uint64_t offset = 0;    // byte offset of the field in ctrl_pkt0.bin
    uint64_t size = 0;      // kept, not used
    std::string operation;  // kept, not used
    std::string name;       // fully qualified name of the buffer whose address the field takes
};

// Appends the records of the file at `path` to *patches and returns 0 when it gives at least
// one; returns 1 (vector unchanged) on any failure, after a message on the standard streams
// except for a file that cannot be opened. Never throws for bad input.
int parse_ctrl_pkt_patch(std::string path, std::vector<ctrl_pkt_patch>* patches);

}  // namespace ostrelrt
