#pragma once

// The sample models: what each one computes, its tensors and its constant weights. One
// description serves three programs: the generator writes a model directory from it, the
// sample model library answers with its shapes, and the host program checks what the
// accelerator returns against referenceItem.
//
// Each sample is one partition that combines its input element by element with a constant
// weight tensor of the same shape, in NHWC with a batch of one item.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_samples {

enum class Operation {
    // fp32 input rounded to bf16 (nearest even), plus bf16 weights, the sum rounded to bf16 and
    // handed back as fp32.
    AddBf16,
    // int8 input plus int8 weights, saturating at -128 and 127.
    AddInt8Saturating,
};

struct SampleModel {
    std::string name;  // "modelname": names the model library's entries
    std::string summary;
    Operation operation;
    std::string hostType;    // what the host passes and gets back: "fp32" or "int8"
    std::string deviceType;  // what the accelerator computes on: "bf16" or "int8"
    std::string inputName;
    std::string outputName;
    std::vector<uint64_t> shape;  // of one item, {1, H, W, C}: input, weights and output alike

    uint64_t elementCount() const;
    uint64_t hostElementBytes() const;    // 4 for fp32, 1 for int8
    uint64_t deviceElementBytes() const;  // 2 for bf16, 1 for int8
};

const std::vector<SampleModel>& sampleModels();
// Null when no sample has that name.
const SampleModel* findSampleModel(const std::string& name);

// The weights as the accelerator holds them: bf16 patterns or int8 values, little-endian.
std::vector<uint8_t> deviceWeights(const SampleModel& model);

// One output item from one input item, as the accelerator computes it; both hold
// elementCount() elements of hostType.
void referenceItem(const SampleModel& model, const void* input, void* output);

// The bf16 of an fp32 value by round to nearest even (values here are finite), and back.
uint16_t bf16FromFloat(float value);
float floatFromBf16(uint16_t pattern);

}  // namespace ostrel_samples
