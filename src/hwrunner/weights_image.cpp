/*
 * Reads a weights image into 32-bit words in host order, taking the binary file when it opens and
 * the hexadecimal text only otherwise.
 */
#include "hwrunner/weights_image.h"

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>

namespace ostrelrt {
namespace {

std::vector<uint32_t> readBinaryWords(std::ifstream& in) {
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops one to three trailing bytes: a 10-byte file gives 2 words.
    std::vector<uint32_t> words(bytes.size() / 4);
    for (std::size_t w = 0; w < words.size(); ++w) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * w);
        // Built byte by byte, so the host's byte order does not matter; through unsigned char a
        // byte such as 0x80 is not sign-extended into the higher ones.
        words[w] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return words;
}

std::vector<uint32_t> readTextWords(const std::string& path) {
    std::vector<uint32_t> words;
    std::ifstream in(path);
    uint32_t word = 0;
    while (in >> std::hex >> word) words.push_back(word);
    return words;
}

}  // namespace

std::vector<uint32_t> readWeightsImage(const std::string& binaryPath, const std::string& textPath) {
    std::error_code ec;
    std::ifstream binary;
    // A directory opens as a stream on this platform but holds no words.
    if (!std::filesystem::is_directory(binaryPath, ec)) binary.open(binaryPath, std::ios::binary);
    if (binary.is_open()) return readBinaryWords(binary);
    if (std::filesystem::exists(textPath)) return readTextWords(textPath);
    return {};
}

}  // namespace ostrelrt
