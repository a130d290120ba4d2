#pragma once

// The host's buffers of one call: a tensor's bytes in its host type, filled with seeded values
// or from a raw file, written to a raw file or summarised.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_host {

struct TensorSummary {
    uint64_t checksum = 0;  // FNV-1a over every byte
    double min = 0, max = 0, mean = 0;
    uint64_t nonFinite = 0;  // NaNs and infinities, left out of min, max and mean
};

class HostTensor {
public:
    // dtype "fp32", "bf16" or "int8"; the shape's product of elements, zero-filled.
    HostTensor(std::string name, std::string dtype, std::vector<uint64_t> shape);

    const std::string& name() const { return name_; }
    const std::string& dtype() const { return dtype_; }
    const std::vector<uint64_t>& shape() const { return shape_; }
    void* data() { return bytes_.data(); }
    const void* data() const { return bytes_.data(); }
    uint64_t bytes() const { return bytes_.size(); }
    uint64_t elements() const { return bytes_.size() / elementBytes_; }

    // Values that differ per element and seed: fp32 and bf16 in [-8, 8) with bits below bf16's
    // precision (so they need rounding on the way to bf16), int8 over the whole range.
    void fillSeeded(uint32_t seed);
    // A byte pattern no run writes, so an output left untouched shows.
    void fillSentinel();
    // The raw file must hold exactly bytes(); throws std::runtime_error otherwise.
    void load(const std::string& path);
    // Every item of this tensor from `item`, in turn: its elements repeated until this tensor
    // is full (a batch of copies of one item). bf16 items widen exactly into an fp32 tensor;
    // other differing types, or a size that is not a whole number of items, throw
    // std::runtime_error.
    void fillRepeated(const HostTensor& item);
    void save(const std::string& path) const;

    double value(uint64_t element) const;
    TensorSummary summary() const;

private:
    std::string name_;
    std::string dtype_;
    std::vector<uint64_t> shape_;
    uint64_t elementBytes_;
    std::vector<unsigned char> bytes_;
};

std::string shapeText(const std::vector<uint64_t>& shape);
std::string summaryText(const HostTensor& tensor);

}  // namespace ostrel_host
