/*
 * Holds the host's copy of a tensor as raw bytes in one of three element types and converts to and
 * from numbers when values are needed. The constructor fixes the element width and the byte count,
 * and the fill, load and save methods then work within that buffer without resizing it. value()
 * decodes one element to a double, and both summary() and the widening path of fillRepeated() read
 * through it. summaryText() turns a summary into the printed line.
 */
#include "host_tensors.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "model_metadata.h"

namespace ostrel_host {
namespace {

uint64_t productOf(const std::vector<uint64_t>& shape) {
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    return count;
}

// elements() divides by this width, so an unknown type must throw here and not leave a zero in the
// tensor.
uint64_t checkedElementBytes(const std::string& dtype) {
    const uint64_t bytes = elementBytes(dtype);
    if (bytes == 0) throw std::invalid_argument("no host type '" + dtype + "'");
    return bytes;
}

// splitmix64: a well-mixed value per (seed, element) without a shared generator state.
uint64_t mix(uint64_t x) {
    // Unsigned arithmetic wraps modulo 2^64, which this mixing relies on.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

// The last two initialisers read the members dtype_ and shape_, since the parameters have been
// moved from by then. This works because members are initialised in declaration order, so the
// fields must keep that order. A bf16 tensor of shape [2,3] gets 6 * 2 = 12 zero bytes; an empty
// shape counts as one element.
HostTensor::HostTensor(std::string name, std::string dtype, std::vector<uint64_t> shape)
    : name_(std::move(name)),
      dtype_(std::move(dtype)),
      shape_(std::move(shape)),
      elementBytes_(checkedElementBytes(dtype_)),
      bytes_(productOf(shape_) * elementBytes_) {}

void HostTensor::fillSeeded(uint32_t seed) {
    const uint64_t n = elements();
    for (uint64_t k = 0; k < n; ++k) {
        // The seed sits above bit 40, so element indices below 2^40 never overlap it and each
        // (seed, k) pair gives a different mixer input.
        const uint64_t r = mix((uint64_t{seed} << 40) ^ k);
        unsigned char* at = bytes_.data() + k * elementBytes_;
        if (dtype_ == "int8") {
            *at = static_cast<unsigned char>(r);
            continue;
        }
        // 2^-16 steps in [-8, 8): bf16 keeps 8 bits of significand, so most values round.
        const float v = static_cast<float>(static_cast<int64_t>(r % (1u << 20)) - (1 << 19)) / 65536.0f;
        // The remainder 0 gives -524288 / 65536 = -8, and the largest, 1048575, gives just under
        // 8. These integers fit fp32's 24-bit significand, so the division is exact.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (dtype_ == "fp32") {
            std::memcpy(at, &bits, 4);
        } else {
            // A bf16 value is the upper half of the fp32 pattern: 1.0 is 0x3F800000 and becomes
            // 0x3F80. Dropping the lower half cuts toward zero, so the result stays within [-8,
            // 8).
            const auto pattern = static_cast<uint16_t>(bits >> 16);
            std::memcpy(at, &pattern, 2);
        }
    }
}

// Read back as int8, each untouched element shows as -91.
void HostTensor::fillSentinel() { std::memset(bytes_.data(), 0xA5, bytes_.size()); }

void HostTensor::load(const std::string& path) {
    // Opening at the end makes tellg() give the file's size, hence the seek back to 0 before
    // reading. A size mismatch throws before the buffer is touched, while a failed read may leave
    // it partly overwritten.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    const auto size = static_cast<uint64_t>(in.tellg());
    if (size != bytes_.size())
        throw std::runtime_error(path + " holds " + std::to_string(size) + " bytes; " + name_ + shapeText(shape_) +
                                 " " + dtype_ + " takes " + std::to_string(bytes_.size()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
}

// Compares element counts, not shapes: an item of 3 elements fills a [2,3] tensor twice, and one
// of 4 is refused because 6 % 4 is 2. An empty item is refused first, as it would make the
// remainder undefined.
void HostTensor::fillRepeated(const HostTensor& item) {
    const uint64_t n = item.elements();
    if (n == 0 || elements() % n != 0)
        throw std::runtime_error(name_ + shapeText(shape_) + " is not a whole number of items of " +
                                 shapeText(item.shape_));
    if (item.dtype_ == dtype_) {
        // With equal types the item's byte count divides this tensor's, so the last copy ends
        // exactly at the end of the buffer.
        for (uint64_t at = 0; at < bytes_.size(); at += item.bytes_.size())
            std::memcpy(bytes_.data() + at, item.bytes_.data(), item.bytes_.size());
        return;
    }
    if (item.dtype_ != "bf16" || dtype_ != "fp32")
        throw std::runtime_error(name_ + " is " + item.dtype_ + " in the model, and this road takes " + dtype_);
    for (uint64_t k = 0; k < elements(); ++k) {
        const float v = static_cast<float>(item.value(k % n));  // a bf16 value is an fp32 one exactly
        std::memcpy(bytes_.data() + k * elementBytes_, &v, 4);
    }
}

void HostTensor::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // Closing flushes buffered bytes, so the check after it also catches a late write error, as
    // well as a failed open.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The index is not checked, so callers keep it below elements(). A double holds every value of the
// three types exactly.
double HostTensor::value(uint64_t element) const {
    const unsigned char* at = bytes_.data() + element * elementBytes_;
    if (dtype_ == "int8") return static_cast<int8_t>(*at);
    uint32_t bits = 0;
    if (dtype_ == "fp32") {
        std::memcpy(&bits, at, 4);
    } else {
        uint16_t pattern;
        std::memcpy(&pattern, at, 2);
        bits = uint32_t{pattern} << 16;
    }
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// The checksum covers raw bytes while the statistics cover decoded values, so 0.0 and -0.0 change
// the first but compare equal in the others.
TensorSummary HostTensor::summary() const {
    TensorSummary s;
    s.checksum = 14695981039346656037ull;
    for (unsigned char byte : bytes_) s.checksum = (s.checksum ^ byte) * 1099511628211ull;
    double sum = 0;
    uint64_t finite = 0;
    s.min = std::numeric_limits<double>::infinity();
    s.max = -s.min;
    for (uint64_t k = 0; k < elements(); ++k) {
        const double v = value(k);
        if (!std::isfinite(v)) {
            ++s.nonFinite;
            continue;
        }
        ++finite;
        sum += v;
        if (v < s.min) s.min = v;
        if (v > s.max) s.max = v;
    }
    // With no finite value, or no elements, the infinities that seeded the search would remain, so
    // they are replaced by zeros.
    if (finite == 0) s.min = s.max = 0;
    s.mean = finite ? sum / static_cast<double>(finite) : 0;
    return s;
}

std::string shapeText(const std::vector<uint64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string summaryText(const HostTensor& tensor) {
    const TensorSummary s = tensor.summary();
    std::ostringstream text;
    // hex and the fill character stay set on the stream, so both are put back before the remaining
    // numbers; setw applies to the checksum alone.
    text << "checksum " << std::hex << std::setw(16) << std::setfill('0') << s.checksum << std::dec << std::setfill(' ')
         << "  min " << s.min << "  max " << s.max << "  mean " << s.mean;
    if (s.nonFinite) text << "  (" << s.nonFinite << " not finite)";
    return text.str();
}

}  // namespace ostrel_host
