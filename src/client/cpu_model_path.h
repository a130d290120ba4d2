#pragma once

// The host's direct calls of the model library's main entry, and the batch loop that runs a
// batch through it one item at a time. The entry is null when the model library was not bound
// (option "no_failsafe", the "zcompiler" compiler, the custom-operator flows); every operation
// here then throws OstrelRTException instead of calling it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/model_library.h"

namespace ostrelrt::client {

// entry(input, input).
void* callModel(ModelFn entry, void* input);
// entry(b, a): the second argument goes first.
void* callModelSwapped(ModelFn entry, void* a, void* b);

// Floats per batch item of each side; dimension 0 is the batch.
struct BatchGeometry {
    std::size_t items = 0;
    std::size_t inputItem = 0;
    std::size_t outputItem = 0;
};

// Throws OstrelRTException when dimension 0 differs ("Batch size of input and output must
// match!"), when a shape is empty, or when an item's size overflows.
BatchGeometry batchGeometry(const std::vector<uint64_t>& inputShape, const std::vector<uint64_t>& outputShape);

// Throws OstrelRTException when the model entry is not bound.
void requireModelEntry(ModelFn entry);

// Throws OstrelRTException when the model entry returned null for an item it must fill.
void requireItemResult(const void* result, std::size_t item);

// Runs item b of `input` through self.callModel and copies the result's output item into item b
// of `output`, timing each phase with self.startTimer/stopTimer ("CPU Preprocessing" around the
// shape check, then per item "CPU Inference" and "CPU Postprocessing"). `Self` is the model
// instance: its operations are reached through its interface, so the host's overrides count.
// An exception leaves the phase's timer running and the earlier items copied.
template <class Self>
void runBatched(Self& self, ModelFn entry, void* input, const std::vector<uint64_t>& inputShape, void* output,
                const std::vector<uint64_t>& outputShape) {
    requireModelEntry(entry);
    self.startTimer("CPU Preprocessing");
    const BatchGeometry g = batchGeometry(inputShape, outputShape);
    self.stopTimer();
    float* in = static_cast<float*>(input);
    float* out = static_cast<float*>(output);
    for (std::size_t b = 0; b < g.items; ++b) {
        self.startTimer("CPU Inference");
        void* result = self.callModel(in + b * g.inputItem);
        self.stopTimer();
        self.startTimer("CPU Postprocessing");
        requireItemResult(result, g.outputItem);
        if (g.outputItem != 0) std::memcpy(out + b * g.outputItem, result, g.outputItem * sizeof(float));
        self.stopTimer();
    }
}

}  // namespace ostrelrt::client
