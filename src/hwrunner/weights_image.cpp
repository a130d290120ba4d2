#include "hwrunner/weights_image.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>

namespace ostrelrt {
namespace {

std::vector<uint32_t> readBinaryWords(std::ifstream& in) {
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    for (std::size_t w = 0; w < words.size(); ++w) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * w);
        words[w] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return words;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One white-space separated item: hexadecimal digits, with the "0x" a hexadecimal stream read
// also takes. A sign is refused: a stream read would turn "-1" into 0xFFFFFFFF.
std::optional<uint32_t> hexWord(const std::string& item) {
    std::size_t at = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X') ? 2 : 0;
    if (at == item.size()) return std::nullopt;
    uint64_t value = 0;
    for (; at < item.size(); ++at) {
        const int digit = hexDigit(item[at]);
        if (digit < 0) return std::nullopt;
        value = value << 4 | uint64_t(digit);
        if (value > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(value);
}

std::vector<uint32_t> readTextWords(const std::string& path) {
    std::vector<uint32_t> words;
    std::ifstream in(path);
    for (std::string item; in >> item;) {
        const std::optional<uint32_t> word = hexWord(item);
        if (!word) break;
        words.push_back(*word);
    }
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
