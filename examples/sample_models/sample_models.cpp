/*
 * Holds the catalogue of sample models and the arithmetic that defines their results. Weights are
 * not stored but computed from the element index, and both deviceWeights and referenceItem use the
 * same formulas, so the accelerator's data and the host's reference agree. A change to a formula
 * takes effect on the accelerator only once the model directory is written again.
 */
#include "sample_models.h"

#include <algorithm>
#include <cstring>

namespace ostrel_samples {

uint64_t SampleModel::elementCount() const {
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    return count;
}

// Any type other than fp32 counts as one byte, so a wider host type needs its own case here.
uint64_t SampleModel::hostElementBytes() const { return hostType == "fp32" ? 4 : 1; }

uint64_t SampleModel::deviceElementBytes() const { return deviceType == "bf16" ? 2 : 1; }

const std::vector<SampleModel>& sampleModels() {
    // Built once and never changed, so pointers and references to its entries stay valid while the
    // program runs. In each entry the operation must fit the type names: the casts follow the
    // operation, the buffer sizes follow the names.
    static const std::vector<SampleModel> models = {
        {"add",
         "fp32 input plus constant bf16 weights, computed in bf16 on the accelerator",
         Operation::AddBf16,
         "fp32",
         "bf16",
         "add_input",
         "add_output",
         {1, 8, 8, 16}},
        {"saturate",
         "int8 input plus constant int8 weights, saturating, on the accelerator",
         Operation::AddInt8Saturating,
         "int8",
         "int8",
         "saturate_input",
         "saturate_output",
         {1, 4, 8, 32}},
    };
    return models;
}

const SampleModel* findSampleModel(const std::string& name) {
    for (const SampleModel& model : sampleModels())
        if (model.name == name) return &model;
    return nullptr;
}

uint16_t bf16FromFloat(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Adding 0x7FFF carries into the upper half only above the midpoint; the upper half's lowest
    // bit settles ties towards even. 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
    return static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

float floatFromBf16(uint16_t pattern) {
    const uint32_t bits = uint32_t{pattern} << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace {

// Weight k: small multiples of 1/8 (exact in bf16), or int8 values spread over the whole range.
float bf16Weight(uint64_t k) { return static_cast<float>((k * 7) % 23) * 0.125f - 1.375f; }
// 37 is odd, so 256 consecutive indices give every int8 value once, starting with -128 and -91.
int8_t int8Weight(uint64_t k) { return static_cast<int8_t>(static_cast<int>((k * 37) % 256) - 128); }

}  // namespace

std::vector<uint8_t> deviceWeights(const SampleModel& model) {
    const uint64_t n = model.elementCount();
    std::vector<uint8_t> bytes;
    bytes.reserve(n * model.deviceElementBytes());
    for (uint64_t k = 0; k < n; ++k) {
        if (model.operation == Operation::AddBf16) {
            const uint16_t w = bf16FromFloat(bf16Weight(k));
            // Low byte first: weight 0 is -1.375, pattern 0xBFB0, stored as B0 BF.
            bytes.push_back(static_cast<uint8_t>(w));
            bytes.push_back(static_cast<uint8_t>(w >> 8));
        } else {
            bytes.push_back(static_cast<uint8_t>(int8Weight(k)));
        }
    }
    return bytes;
}

void referenceItem(const SampleModel& model, const void* input, void* output) {
    const uint64_t n = model.elementCount();
    if (model.operation == Operation::AddBf16) {
        const auto* x = static_cast<const float*>(input);
        auto* y = static_cast<float*>(output);
        for (uint64_t k = 0; k < n; ++k) {
            // The input is rounded before the addition, not just the sum. With weight -1.375, an
            // input of 1.00390625 first becomes 1.0 and gives -0.375; rounding only the sum would
            // give -0.37109375.
            const float sum = floatFromBf16(bf16FromFloat(x[k])) + floatFromBf16(bf16FromFloat(bf16Weight(k)));
            y[k] = floatFromBf16(bf16FromFloat(sum));
        }
    } else {
        const auto* x = static_cast<const int8_t*>(input);
        auto* y = static_cast<int8_t*>(output);
        // The sum is formed in int, so -1 + -128 is -129 and clamps to -128 instead of wrapping.
        for (uint64_t k = 0; k < n; ++k) y[k] = static_cast<int8_t>(std::clamp(x[k] + int8Weight(k), -128, 127));
    }
}

}  // namespace ostrel_samples
