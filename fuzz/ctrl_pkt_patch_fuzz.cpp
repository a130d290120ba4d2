// ctrlPktPatch.json and the control-packet image ctrl_pkt0.bin it patches, as the back end
// reads them at construction and patches them at every binding.
//
// Input: ctrlPktPatch.json, the separator line, the bytes of ctrl_pkt0.bin.
//
// Neither file may make anything throw: an unusable patch list or image only switches control
// packets off. With them on, patching must change nothing but the 48-bit fields of the records.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/ctrl_pkt_image.h"
#include "backend/vardo_ai_vexa.h"
#include "device.h"
#include "fuzz_support.h"

namespace {

struct Backend : ostrelrt::vardo_ai_vexa {
    using vardo_ai_vexa::ctrl_pkt_bos_;
    using vardo_ai_vexa::ctrl_pkt_enabled_;
    using vardo_ai_vexa::ctrl_pkt_image_;
    using vardo_ai_vexa::ctrl_pkt_patches_;
    using vardo_ai_vexa::ctrl_pkts_;
    using vardo_ai_vexa::vardo_ai_vexa;
};

constexpr int kSets = 2;

// A transaction binary of its header alone (total 16) and the arguments of one input and output.
const char kTransaction[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0};
const char* const kExternalBuffers = R"({"external_buffers": {
    "ifm": {"vexa_id": 1, "name": "graph_ifm_ddr_0", "size_in_bytes": 64},
    "ofm": {"vexa_id": 2, "name": "graph_ofm_ddr_0", "size_in_bytes": 64}}})";

void checkPatched(const Backend& backend, uint32_t set) {
    const std::vector<uint8_t>& image = backend.ctrl_pkt_image_;
    const std::vector<uint8_t>& patched = backend.ctrl_pkts_[set];
    if (patched.size() != image.size()) ostrel_fuzz::broken("patched control packet changed its size");
    std::vector<bool> field(image.size(), false);
    for (const ostrelrt::ctrl_pkt_patch& p : backend.ctrl_pkt_patches_)
        for (uint64_t i = 0; i < ostrelrt::kCtrlPktFieldBytes; ++i) field[p.offset + i] = true;
    for (std::size_t i = 0; i < image.size(); ++i)
        if (!field[i] && patched[i] != image[i])
            ostrel_fuzz::broken("byte " + std::to_string(i) + " outside every field was patched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ostrelrt::DeviceContext* context = ostrel_fuzz::deviceContext();
    const std::vector<std::string> parts = ostrel_fuzz::splitParts(data, size, 2);
    const std::filesystem::path dir = ostrel_fuzz::freshScratch();
    ostrel_fuzz::writeFile(dir / "ml_txn.bin", std::string_view(kTransaction, sizeof kTransaction));
    ostrel_fuzz::writeFile(dir / "external_buffer_id.json", kExternalBuffers);
    ostrel_fuzz::writeFile(dir / "ctrlPktPatch.json", parts[0]);
    ostrel_fuzz::writeFile(dir / "ctrl_pkt0.bin", parts[1]);

    ostrel_fuzz::accepting<>([&] {
        Backend backend({(dir / "ml_txn.bin").string()}, (dir / "ctrl_pkt0.bin").string(),
                        (dir / "ctrlPktPatch.json").string(), kSets, context,
                        {(dir / "external_buffer_id.json").string()});
        if (!backend.ctrl_pkt_enabled_) return;
        if (ostrelrt::ctrl_pkt_patches_misfit(backend.ctrl_pkt_patches_, backend.ctrl_pkt_image_.size()))
            ostrel_fuzz::broken("control packets on with a patch past the image");
        const std::map<std::string, uint64_t> addresses = {{"coalesed_spills", 0x1000}, {"wts_ddr_0", 0x2000}};
        for (uint32_t set = 0; set < kSets; ++set) {
            if (backend.ctrl_pkt_bos_[set].size() != backend.ctrl_pkt_image_.size())
                ostrel_fuzz::broken("control-packet buffer of another size than the image");
            backend.patch_control_packet(addresses, 0x80000000 + 0x4000, 0x80000000 + 0x8000, set);
            checkPatched(backend, set);
        }
    });
    return 0;
}
