/*
 * Holds a batch of tensor items as raw bytes, fills it with reproducible data, computes the
 * reference result and describes the differences. A check fills an input with fillPattern, passes
 * it to expectedOutput, and gives the result and the actual output to compareTensors. The sample
 * model supplies the element type, width and count throughout, so the tensors compared must come
 * from the same model.
 */
#include "host_tensors.h"

#include <cstring>
#include <iomanip>
#include <sstream>

namespace ostrel_host {

using ostrel_samples::SampleModel;

// Keeps a reference to the model, which must outlive the tensor. itemBytes_ is declared before
// bytes_ because it sizes it.
HostTensor::HostTensor(const SampleModel& model, uint32_t items)
    : model_(model),
      items_(items),
      itemBytes_(model.elementCount() * model.hostElementBytes()),
      bytes_(items * itemBytes_) {}

std::vector<uint64_t> HostTensor::shape() const {
    std::vector<uint64_t> shape = model_.shape;
    shape[0] = items_;
    return shape;
}

void HostTensor::fillPattern(uint32_t seed) {
    const uint64_t n = model_.elementCount();
    for (uint32_t b = 0; b < items_; ++b) {
        for (uint64_t k = 0; k < n; ++k) {
            // Element, item and seed each shift the pattern by their own step. For k, b and seed
            // all 1 the mix is 21, which gives 21 * 0.37 - 7.1 = 0.67 as fp32 and 609 % 256 = 97
            // as a byte.
            const uint64_t mix = k * 13 + b * 5 + uint64_t{seed} * 3;
            if (model_.hostType == "fp32") {
                const float value = static_cast<float>(mix % 41) * 0.37f - 7.1f;
                // The storage is plain bytes, so floats are copied in and not written through a
                // cast pointer.
                std::memcpy(static_cast<unsigned char*>(item(b)) + 4 * k, &value, 4);
            } else {
                static_cast<unsigned char*>(item(b))[k] = static_cast<unsigned char>(mix * 29 % 256);
            }
        }
    }
}

void HostTensor::fillSentinel() { std::memset(bytes_.data(), 0xA5, bytes_.size()); }

uint64_t HostTensor::checksum() const {
    uint64_t hash = 14695981039346656037ull;
    // The xor must come before the multiplication for FNV-1a; the product wraps modulo 2^64 by
    // design.
    for (unsigned char byte : bytes_) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

namespace {

std::string valueText(const SampleModel& model, const unsigned char* element) {
    std::ostringstream text;
    if (model.hostType == "fp32") {
        float value;
        std::memcpy(&value, element, 4);
        text << value;
    } else {
        // The cast to int prints a number where a character would appear otherwise: byte 0xA5
        // shows as -91.
        text << int{static_cast<int8_t>(*element)};
    }
    return text.str();
}

}  // namespace

std::string HostTensor::firstValues(std::size_t count) const {
    std::string text;
    const std::size_t width = model_.hostElementBytes();
    // Stops at the last whole element, so a count beyond the tensor is harmless.
    for (std::size_t k = 0; k < count && (k + 1) * width <= bytes_.size(); ++k)
        text += (k ? " " : "") + valueText(model_, bytes_.data() + k * width);
    return text;
}

HostTensor expectedOutput(const SampleModel& model, const HostTensor& input) {
    HostTensor expected(model, input.items());
    for (uint32_t b = 0; b < input.items(); ++b) ostrel_samples::referenceItem(model, input.item(b), expected.item(b));
    return expected;
}

std::string compareTensors(const SampleModel& model, const HostTensor& actual, const HostTensor& expected) {
    const std::size_t width = model.hostElementBytes();
    // The count comes from actual alone, so expected must hold at least as many items.
    const std::size_t count = model.elementCount() * actual.items();
    const auto* got = static_cast<const unsigned char*>(actual.data());
    const auto* want = static_cast<const unsigned char*>(expected.data());
    std::size_t differing = 0, first = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // Compares bits, not values: 0.0 and -0.0 differ, while identical NaNs match. Since the
        // text shows floats at the stream's default precision, two differing values can print
        // alike.
        if (std::memcmp(got + k * width, want + k * width, width) == 0) continue;
        if (differing++ == 0) first = k;
    }
    if (differing == 0) return {};
    std::ostringstream text;
    // The index runs over the whole batch; dividing it by elementCount() gives the item.
    text << differing << " of " << count << " values differ; the first is element " << first << ": got "
         << valueText(model, got + first * width) << ", expected " << valueText(model, want + first * width);
    return text.str();
}

}  // namespace ostrel_host
