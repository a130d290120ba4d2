#pragma once

// A partition's prebuilt weights image: wts32.bin, 32-bit little-endian words without a
// header, or its text form wts32.txt, hexadecimal words separated by white space.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ostrelrt {

// The image found for a partition, sized before anything is read: the binary form is read
// once, straight into the caller's memory.
class WeightsImage {
public:
    // The words of `binaryPath` when it opens (trailing bytes that fill no word are dropped);
    // otherwise those of `textPath` when it exists (reading stops at the first item that is not an
    // unsigned hexadecimal 32-bit number); otherwise none. A binary path that names something other than
    // a regular file or a directory (a device, a FIFO) throws OstrelRTException; a failing
    // existence test of the text file raises std::filesystem::filesystem_error.
    static WeightsImage find(const std::string& binaryPath, const std::string& textPath);

    uint64_t words() const { return words_; }
    uint64_t bytes() const { return 4 * words_; }
    bool empty() const { return words_ == 0; }
    // The file the words come from; empty when there is none.
    const std::string& path() const { return path_; }

    // Copies the image's bytes() bytes, words little-endian, to `destination`. OstrelRTException
    // when the binary file ends early (it changed since it was found).
    void copyTo(void* destination);

private:
    std::string path_;
    uint64_t words_ = 0;
    std::ifstream binary_;             // open while the binary form is still to be read
    std::vector<uint32_t> textWords_;  // the text form, parsed
};

}  // namespace ostrelrt
