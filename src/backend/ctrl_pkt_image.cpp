/*
 * Adds device addresses to the 48-bit fields of a control-packet image in memory.
 * ctrl_pkt_patches_misfit checks the records against the image size up front; patch_ctrl_pkt_image
 * then reads, adds and writes back field by field.
 */
#include "backend/ctrl_pkt_image.h"

#include <iostream>
#include <stdexcept>

namespace ostrelrt {
namespace {

// Keeps the low 48 bits, the width of a six-byte field; a carry beyond them is dropped.
constexpr uint64_t kFieldMask = (uint64_t(1) << 48) - 1;
constexpr uint64_t kAcceleratorBase = 0x80000000;

// The first test keeps the subtraction from wrapping below zero. In a 16-byte image offset 10
// fits, taking bytes 10 to 15, while offset 11 leaves 5 bytes and does not.
bool fits(const ctrl_pkt_patch& patch, uint64_t imageSize) {
    return patch.offset <= imageSize && imageSize - patch.offset >= kCtrlPktFieldBytes;
}

// Goes byte by byte, so the field needs no alignment and the host's byte order does not matter.
uint64_t readField(const uint8_t* p) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < kCtrlPktFieldBytes; ++i) value |= uint64_t(p[i]) << (8 * i);
    return value;
}

void writeField(uint8_t* p, uint64_t value) {
    for (uint64_t i = 0; i < kCtrlPktFieldBytes; ++i) p[i] = uint8_t(value >> (8 * i));
}

bool contains(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

}  // namespace

std::optional<std::string> ctrl_pkt_patches_misfit(const std::vector<ctrl_pkt_patch>& patches, uint64_t imageSize) {
    for (const ctrl_pkt_patch& patch : patches) {
        if (fits(patch, imageSize)) continue;
        return "[Error] Control packet patch " + patch.name + " at offset " + std::to_string(patch.offset) +
               " reaches past the " + std::to_string(imageSize) + "-byte control packet! Control packets disabled.";
    }
    return std::nullopt;
}

void patch_ctrl_pkt_image(std::vector<uint8_t>& image, const std::vector<ctrl_pkt_patch>& patches,
                          const std::map<std::string, uint64_t>& addresses, uint64_t input, uint64_t output) {
    for (const ctrl_pkt_patch& patch : patches) {
        // Fields of earlier records are already changed when this throws.
        if (!fits(patch, image.size())) throw std::out_of_range("control packet patch past the image");
        uint8_t* field = image.data() + patch.offset;
        uint64_t value = readField(field);
        // An exact name goes before the substring tests, so a "wts_ddr" or "spill" field is
        // patched too when its name is in the map.
        if (auto it = addresses.find(patch.name); it != addresses.end()) {
            value += it->second + kAcceleratorBase;
        } else if (contains(patch.name, "ifm_ddr")) {
            value += input;
        } else if (contains(patch.name, "ofm_ddr")) {
            value += output;
        } else if (!contains(patch.name, "wts_ddr") && !contains(patch.name, "spill")) {
            std::cerr << "Fully qualified name " << patch.name << " does not contain ifm_ddr, wts_ddr or ofm_ddr!"
                      << std::endl;
            continue;
        }
        // The address is added to what the field holds: 0x100 with an input of 0x80001000 becomes
        // 0x80001100. Patching the same image twice would add the address twice, so each patching
        // needs a fresh image.
        writeField(field, value & kFieldMask);
    }
}

}  // namespace ostrelrt
