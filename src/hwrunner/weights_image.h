#pragma once

// A partition's prebuilt weights image: wts32.bin, 32-bit little-endian words without a
// header, or its text form wts32.txt, hexadecimal words separated by white space.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt {

// The words of `binaryPath` when it opens (trailing bytes that fill no word are dropped);
// otherwise those of `textPath` when it exists (reading stops at the first item that is not an
// unsigned hexadecimal 32-bit number); otherwise none. A failing existence test of the text file raises
// std::filesystem::filesystem_error.
std::vector<uint32_t> readWeightsImage(const std::string& binaryPath, const std::string& textPath);

}  // namespace ostrelrt
