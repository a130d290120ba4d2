#include "runner/tensor_layout.h"

#include <limits>
#include <stdexcept>

namespace ostrelrt {
namespace {

constexpr const char* kInvalidKey = "invalid map<K, T> key";

// The C locale's isupper and isdigit, without the locale.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exact product; a count past 32 bits would make every size derived from it wrong.
uint32_t countElements(const std::vector<uint32_t>& shape, const std::string& format) {
    uint64_t count = 1;
    // Zeros are looked for first, so {65536, 65536, 0} counts 0 instead of throwing at the second
    // factor.
    for (uint32_t d : shape) {
        if (d == 0) return 0;
    }
    for (uint32_t d : shape) {
        // Both factors are below 2^32 here, so the 64-bit product cannot wrap before it is
        // checked.
        count *= d;
        if (count > std::numeric_limits<uint32_t>::max())
            throw std::overflow_error("Element count of a " + format + " tensor does not fit 32 bits");
    }
    return static_cast<uint32_t>(count);
}

template <class Map>
typename Map::mapped_type lookUp(const Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    if (it == map.end()) throw std::out_of_range(kInvalidKey);
    return it->second;
}

}  // namespace

TensorLayout::TensorLayout(const std::string& format, const std::vector<uint32_t>& shape)
    : shape_(shape), elementCount_(countElements(shape, format)), format_(format) {
    blockSize_ = parseBlockSize();
    letterToDim_ = buildLetterToDim();
    dimToLetter_ = buildDimToLetter();
}

uint32_t TensorLayout::parseBlockSize() {
    std::size_t digitsBegin = format_.size();
    while (digitsBegin > 0 && isDigit(format_[digitsBegin - 1])) --digitsBegin;
    // Set before the early return, so a name without digits has a split letter too: "NCHW" gets W
    // with block size 1, and folding the block in changes nothing.
    if (digitsBegin > 0) splitLetter_ = format_[digitsBegin - 1];
    if (digitsBegin == format_.size()) return 1;
    uint64_t value = 0;
    for (std::size_t i = digitsBegin; i < format_.size(); ++i) {
        value = value * 10 + static_cast<uint64_t>(format_[i] - '0');
        // Checked after every digit, which keeps a long run of digits from wrapping the 64-bit
        // value.
        if (value > static_cast<uint64_t>(std::numeric_limits<int>::max()))
            throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<uint32_t>(value);
}

std::map<char, uint32_t> TensorLayout::buildLetterToDim() const {
    std::map<char, uint32_t> map;
    for (uint32_t i = 0; i < format_.size(); ++i) {
        if (isUpper(format_[i])) map.emplace(format_[i], i);  // the first occurrence wins
    }
    return map;
}

std::map<uint32_t, char> TensorLayout::buildDimToLetter() const {
    std::map<uint32_t, char> map;
    for (uint32_t i = 0; i < format_.size(); ++i) {
        // A repeated letter keeps every position here: "HCWNC4" maps both 1 and 4 to C, while the
        // opposite map has C at 1 only.
        if (isUpper(format_[i])) map.emplace(i, format_[i]);
    }
    return map;
}

uint32_t TensorLayout::entry(int64_t position) const {
    if (position < 0 || static_cast<uint64_t>(position) >= shape_.size()) return 1;
    return shape_[static_cast<std::size_t>(position)];
}

uint32_t TensorLayout::entryAtLetter(char letter) const {
    auto it = letterToDim_.find(letter);
    return it == letterToDim_.end() ? 1 : entry(it->second);
}

bool TensorLayout::isBlockedChannelFormat() const { return format_ == "HCWNC4" || format_ == "HCWNC8"; }

uint32_t TensorLayout::batch() const { return isBlockedChannelFormat() ? entry(3) : entryAtLetter('N'); }

uint32_t TensorLayout::channels() const { return isBlockedChannelFormat() ? entry(4) * entry(1) : entryAtLetter('C'); }

uint32_t TensorLayout::height() const {
    if (isBlockedChannelFormat()) return entry(0);
    // The slash and the digit take up positions in this name, so H is character 3 although its
    // extent is shape entry 1.
    if (format_ == "W/4HW4") return entry(1);
    return entryAtLetter('H');
}

uint32_t TensorLayout::width() const {
    if (isBlockedChannelFormat()) return entry(2);
    if (format_ == "W/4HW4") return entry(0) * entry(2);
    return entryAtLetter('W');
}

uint32_t TensorLayout::dimExtent(int index) const {
    // Looked up before the index is considered, so a name without a usable split letter throws for
    // any index.
    const uint32_t split = splitDim();
    const uint32_t extent = entry(index);
    return index >= 0 && static_cast<uint32_t>(index) == split ? extent * blockSize_ : extent;
}

char TensorLayout::letterOfDim(uint32_t position) const { return lookUp(dimToLetter_, position); }

uint32_t TensorLayout::dimOfLetter(char letter) const { return lookUp(letterToDim_, letter); }

uint32_t TensorLayout::splitDim() const { return lookUp(letterToDim_, splitLetter_); }

}  // namespace ostrelrt
