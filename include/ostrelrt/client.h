#pragma once

// The host interface of a model instance and the library's C entry points. Host and library
// share these declarations, Options and the exception classes; standard containers cross the
// boundary, so both must be built with the same compiler and standard library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrelrt/export.h"
#include "ostrelrt/options.h"

namespace ostrelrt::client {

// One tensor of runModelNew, and one decoded entry of the blob exchanged with the model
// library: its first element's address (not owned) and its dimensions, outermost first.
struct ModelArg {
    void* data = nullptr;
    std::vector<uint64_t> shape;
};

// One tensor of runBuffers; the shapes come from the model library.
struct BufferArg {
    void* data = nullptr;    // borrowed for the call
    std::string name;        // not read
    int32_t index = 0;       // position in the model's input (or output) list
    uint64_t reserved1 = 0;  // not read
    std::string dtype;       // element type as a C type name; not read by the run
};

// One tensor of runTensors; begins with the fields of BufferArg, in the same order.
struct TensorArg {
    void* data = nullptr;         // borrowed for the call
    std::string name;             // not read
    int32_t index = 0;            // position in the run's input (or output) list; not read for weights
    uint64_t reserved1 = 0;       // not read
    std::string dtype;            // "fp32", "bf16" or "int8"
    std::vector<uint64_t> shape;  // outermost first; dimension 0 is the batch
    uint64_t reserved2 = 0;       // not read
};

// What the host holds of a model instance. Created by ostrel_client_Model_createImpl and ended
// by ostrel_client_Model_destroyImpl (or delete); every failure is an exception. The slot order
// of these operations is part of the interface.
class ImplBase {
public:
    virtual ~ImplBase() = default;
    // Runs the accelerator part directly on the host's tensors; weights only in the
    // custom-operator flows.
    virtual void runTensors(const std::vector<TensorArg>& inputs, const std::vector<TensorArg>& outputs,
                            const std::vector<TensorArg>& weights) = 0;
    // Runs the model library on the host's buffers with the model's own shapes.
    virtual void runBuffers(const std::vector<BufferArg>& inputs, const std::vector<BufferArg>& outputs) = 0;
    // Runs the model library once; a refused call throws BadArgsException.
    virtual void runModelNew(const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs) = 0;
    // Runs a float batch through the model entry one item at a time (dimension 0 is the batch).
    virtual void runBatched(void* input, const std::vector<uint64_t>& inputShape, void* output,
                            const std::vector<uint64_t>& outputShape) = 0;
    // The model entry called as entry(b, a).
    virtual void* callModelSwapped(void* a, void* b) = 0;
    // The model entry called as entry(input, input).
    virtual void* callModel(void* input) = 0;
    // The model's output shapes, in its output order.
    virtual std::vector<std::vector<uint64_t>> outputShapes() = 0;
    // The calling thread's profiling interval: one labelled interval at a time.
    virtual void startTimer(std::string label) = 0;
    virtual void stopTimer() = 0;
    // Layer-by-layer profiling of runners built afterwards.
    virtual void enableLayerProfiling() = 0;
    virtual void disableLayerProfiling() = 0;
};

}  // namespace ostrelrt::client

// The C entry points. They keep C linkage and let exceptions through to the caller.
// roundevenf is exported too but not declared here: <math.h> declares it as well.
extern "C" {

// A model instance on options->modelDir. `optionsSize` is the caller's sizeof(Options); no
// byte beyond it is read. The library keeps nothing of *options.
OSTREL_EXPORT ostrelrt::client::ImplBase* ostrel_client_Model_createImpl(const Options* options,
                                                                         std::size_t optionsSize);
// Ends an instance; null is ignored.
OSTREL_EXPORT void ostrel_client_Model_destroyImpl(ostrelrt::client::ImplBase* impl);

// Callbacks of the model library, keyed by the model id it was given. An id that names no
// live instance throws OstrelRTException.
OSTREL_EXPORT void ostrel_rt_executeRunnerNew(uint64_t modelId, uint32_t partition, void* argBlob);
// Returns a malloc'd buffer that the caller frees.
OSTREL_EXPORT void* ostrel_rt_paramLoader(uint64_t modelId, const char* file, const char* dataset,
                                          const char* transform);
// Runs nothing.
OSTREL_EXPORT void ostrel_rt_executeRunner(uint64_t modelId);
}
