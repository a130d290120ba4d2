#pragma once

// The host's side of a run: buffers of whole batches filled with a known pattern, the results
// the accelerator must give for them, and how the two compare.

#include <cstdint>
#include <string>
#include <vector>

#include "sample_models.h"

namespace ostrel_host {

// `items` items of one sample model's tensor in its host type, one after another.
class HostTensor {
public:
    HostTensor(const ostrel_samples::SampleModel& model, uint32_t items);

    void* data() { return bytes_.data(); }
    const void* data() const { return bytes_.data(); }
    void* item(uint32_t b) { return bytes_.data() + b * itemBytes_; }
    const void* item(uint32_t b) const { return bytes_.data() + b * itemBytes_; }
    uint32_t items() const { return items_; }
    // {items, H, W, C}
    std::vector<uint64_t> shape() const;

    // Input values that differ per element, item and `seed` and need rounding on the way to
    // bf16; int8 inputs cover the whole range.
    void fillPattern(uint32_t seed);
    // A byte pattern no run writes, so an output left untouched shows as a mismatch.
    void fillSentinel();

    // FNV-1a over every byte.
    uint64_t checksum() const;
    // The first `count` values, blank-separated.
    std::string firstValues(std::size_t count) const;

private:
    const ostrel_samples::SampleModel& model_;
    uint32_t items_;
    uint64_t itemBytes_;
    std::vector<unsigned char> bytes_;
};

// What the accelerator must return for `input`, item by item.
HostTensor expectedOutput(const ostrel_samples::SampleModel& model, const HostTensor& input);

// Empty when `actual` equals `expected` bit for bit; otherwise how many elements differ and
// the first of them.
std::string compareTensors(const ostrel_samples::SampleModel& model, const HostTensor& actual,
                           const HostTensor& expected);

}  // namespace ostrel_host
