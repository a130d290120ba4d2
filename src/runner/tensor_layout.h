#pragma once

// How one tensor is laid out: a format name whose upper-case letters name the dimensions, with
// an optional trailing block size ("NCHW", "HCWNC4", "W/4HW4"), and a shape of 32-bit
// dimensions. A small value built wherever it is needed; it owns no tensor data.
//
// Positions are character positions in the name; they are dimension indices only where every
// character before them is a dimension letter.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrelrt {

class TensorLayout {
public:
    // Accepts any name and any shape. Throws std::out_of_range ("stoi argument out of range")
    // when the trailing digits exceed a 32-bit int, and std::overflow_error when the product of
    // the shape does not fit 32 bits.
    TensorLayout(const std::string& format, const std::vector<uint32_t>& shape);

    std::vector<uint32_t> shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    const std::string& format() const { return format_; }
    // The character before the trailing digits ('\0' when there is none) and their value (1
    // without digits): "HCWNC4" gives C and 4.
    char splitLetter() const { return splitLetter_; }
    uint32_t blockSize() const { return blockSize_; }
    // Product of the shape; 1 for an empty shape.
    uint32_t elementCount() const { return elementCount_; }

    // Sizes by meaning. A letter the format lacks, or a position the shape does not reach,
    // counts as a dimension of extent 1.
    uint32_t batch() const;
    uint32_t channels() const;
    uint32_t height() const;
    uint32_t width() const;

    // Extent of dimension `index` with the block folded in when it is the split dimension.
    // Throws std::out_of_range ("invalid map<K, T> key") when the split letter is not a letter
    // of the name; an index outside the shape counts as extent 1.
    uint32_t dimExtent(int index) const;

    // Map look-ups; std::out_of_range ("invalid map<K, T> key") for a position without a
    // letter or a letter the name lacks.
    char letterOfDim(uint32_t position) const;
    uint32_t dimOfLetter(char letter) const;
    uint32_t splitDim() const;

private:
    uint32_t parseBlockSize();
    std::map<char, uint32_t> buildLetterToDim() const;
    std::map<uint32_t, char> buildDimToLetter() const;
    // Shape entry `position`, or 1 past the end of the shape.
    uint32_t entry(int64_t position) const;
    // Shape entry at the first occurrence of `letter`, or 1 when the name lacks it.
    uint32_t entryAtLetter(char letter) const;
    bool isBlockedChannelFormat() const;

    std::vector<uint32_t> shape_;
    uint32_t elementCount_ = 1;
    std::string format_;
    char splitLetter_ = '\0';  // stays '\0' for a name that is empty or only digits
    uint32_t blockSize_ = 1;
    std::map<char, uint32_t> letterToDim_;
    std::map<uint32_t, char> dimToLetter_;
};

}  // namespace ostrelrt
