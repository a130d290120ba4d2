/*
 * Finds a partition's weights in a binary file or, when that does not open, in hexadecimal text,
 * and later copies them into the caller's memory. The search settles the word count either way,
 * but text is parsed at once while the binary stays unread behind an open stream. The copy chooses
 * its source by whether that stream is still open.
 */
#include "hwrunner/weights_image.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ios>
#include <optional>
#include <system_error>

#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One white-space separated item: hexadecimal digits, with the "0x" a hexadecimal stream read
// also takes. A sign is refused: a stream read would turn "-1" into 0xFFFFFFFF.
std::optional<uint32_t> hexWord(const std::string& item) {
    // A bare "0x" keeps its prefix, so its x is refused as a digit below.
    std::size_t at = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X') ? 2 : 0;
    if (at == item.size()) return std::nullopt;
    uint64_t value = 0;
    for (; at < item.size(); ++at) {
        const int digit = hexDigit(item[at]);
        if (digit < 0) return std::nullopt;
        value = value << 4 | uint64_t(digit);
        // Testing after each digit keeps the shift within 64 bits for an item of any length:
        // "100000000" is refused at its ninth digit, while leading zeros do no harm.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(value);
}

std::vector<uint32_t> readTextWords(const std::string& path) {
    std::vector<uint32_t> words;
    std::ifstream in = openRegularFile(path);
    for (std::string item; in >> item;) {
        const std::optional<uint32_t> word = hexWord(item);
        if (!word) break;
        words.push_back(*word);
    }
    return words;
}

}  // namespace

WeightsImage WeightsImage::find(const std::string& binaryPath, const std::string& textPath) {
    WeightsImage image;
    std::error_code ec;
    // A directory opens as a stream on this platform but holds no words.
    if (!binaryPath.empty() && !std::filesystem::is_directory(binaryPath, ec)) {
        if (isSpecialFile(binaryPath))
            OSTREL_THROW(51, "ERROR: weights image " + binaryPath + " is not a regular file!");
        image.binary_.open(binaryPath, std::ios::binary);
    }
    // An opened binary wins even when it holds no whole word; the text is then not consulted.
    if (image.binary_.is_open()) {
        const std::uintmax_t size = std::filesystem::file_size(binaryPath, ec);
        image.path_ = binaryPath;
        // 10 bytes give 2 words; an unreadable size gives an empty image.
        image.words_ = ec ? 0 : uint64_t(size) / 4;
        return image;
    }
    if (std::filesystem::exists(textPath)) {
        image.textWords_ = readTextWords(textPath);
        image.path_ = textPath;
        image.words_ = image.textWords_.size();
    }
    return image;
}

// The binary form can be copied once: the stream is closed after the read, and a further call
// copies nothing.
void WeightsImage::copyTo(void* destination) {
    if (!binary_.is_open()) {
        if (!textWords_.empty()) std::memcpy(destination, textWords_.data(), bytes());
        return;
    }
    binary_.read(static_cast<char*>(destination), std::streamsize(bytes()));
    const uint64_t got = uint64_t(binary_.gcount());
    binary_.close();
    if (got != bytes())
        OSTREL_THROW(75, "ERROR: weights image " + path_ + " ended after " + std::to_string(got) + " of " +
                             std::to_string(bytes()) + " bytes!");
}

}  // namespace ostrelrt
