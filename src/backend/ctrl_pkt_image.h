#pragma once

// Patching a control-packet image: each record's field is a 48-bit little-endian value in
// bytes offset to offset + 5 that receives a buffer's device address.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/ctrl_pkt_patch.h"

namespace ostrelrt {

inline constexpr uint64_t kCtrlPktFieldBytes = 6;

// The text explaining why `patches` cannot be applied to an image of `imageSize` bytes (a
// field that reaches past its end), or nothing when every field fits.
std::optional<std::string> ctrl_pkt_patches_misfit(const std::vector<ctrl_pkt_patch>& patches, uint64_t imageSize);

// Adds to each record's field, modulo 2^48: addresses[name] + 0x80000000 when the name is a key
// of `addresses`; else `input` for an "ifm_ddr" name, `output` for an "ofm_ddr" name; leaves
// "wts_ddr" and "spill" fields alone and reports any other name on std::cerr. `input` and
// `output` already carry the accelerator's 0x80000000. Throws std::out_of_range for a field
// past the image (ctrl_pkt_patches_misfit tells beforehand).
void patch_ctrl_pkt_image(std::vector<uint8_t>& image, const std::vector<ctrl_pkt_patch>& patches,
                          const std::map<std::string, uint64_t>& addresses, uint64_t input, uint64_t output);

}  // namespace ostrelrt
