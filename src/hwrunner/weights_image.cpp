#include "hwrunner/weights_image.h"

#include <cstring>
#include <filesystem>
#include <ios>
#include <system_error>

#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt {
namespace {

std::vector<uint32_t> readTextWords(const std::string& path) {
    std::vector<uint32_t> words;
    std::ifstream in(path);
    uint32_t word = 0;
    while (in >> std::hex >> word) words.push_back(word);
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
    if (image.binary_.is_open()) {
        const std::uintmax_t size = std::filesystem::file_size(binaryPath, ec);
        image.path_ = binaryPath;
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
