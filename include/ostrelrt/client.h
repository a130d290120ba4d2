#pragma once

// The host interface of a model instance and the library's C entry points. Host and library
// share these declarations, Options and the exception classes; standard containers cross the
// boundary, so both must be built with the same compiler and standard library.
//
// Failures. Every failure is an exception that reaches the caller of the operation; no
// operation returns an error code. Besides the library's own classes (exceptions.h) a host
// meets standard exceptions: std::invalid_argument for a missing partition-info.json,
// configuration JSON or partition metadata file (and for bad arguments of the conversions);
// std::runtime_error for a run on a partition without a runner and for tensor sizes the
// partition callback refuses; std::bad_any_cast, naming the key and the type, for an option
// whose value has another type than documented (docs/options.md); std::bad_alloc. Malformed
// metadata is OstrelRTException: the model directory's files directly, and whatever fails
// while a hardware runner is built (its files, options and environment, the device) as
// "ERROR during OstrelHWRunner creation: " and the cause. A failed device command arrives as
// OstrelRTException "Subgraph <label> execution failed: " and the cause. Catch std::exception
// to see them all.
//
// Threads. Once created, an instance may be called from several threads at once. Concurrent
// runs of one instance share its runners: each call holds one of the runner's buffer sets
// (option "num_of_keltort_threads", default 1) for the time its partition runs on the device,
// and a call that finds every set in use waits for one to come free. In "performance" mode
// (option "perf_mem_trade_off") calls on different sets run at the same time; in "balanced"
// and "low mem" the custom-operator road makes the device buffers anew per call, so those
// calls take the runner one at a time. Each thread keeps its own profiling interval.
// Destroying an instance while calls on it are still running is the host's error; the model
// registry is locked, so instances may be created and destroyed while other instances run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrelrt/export.h"
#include "ostrelrt/options.h"

namespace ostrelrt::client {

// One tensor of runModelNew, and one decoded entry of the blob exchanged with the model
// library: its first element's address (borrowed for the call, never kept) and its
// dimensions, outermost first.
struct ModelArg {
    void* data = nullptr;
    std::vector<uint64_t> shape;
};

// One tensor of runBuffers; the shapes come from the model library, so each buffer must hold
// the model's shape (outputShapes() for the outputs).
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
    std::string dtype;            // "fp32", "bf16" or "int8"; input 0's chooses the path (see runTensors)
    std::vector<uint64_t> shape;  // outermost first; dimension 0 is the batch
    uint64_t reserved2 = 0;       // not read
};

// What the host holds of a model instance. Created by ostrel_client_Model_createImpl and ended
// by ostrel_client_Model_destroyImpl (or delete). The slot order of these operations is part
// of the interface. Every buffer a call receives is borrowed for that call only.
class ImplBase {
public:
    virtual ~ImplBase() = default;

    // Runs partition 0 on the accelerator directly, without the model library. Each record's
    // index is its place in the partition's inputs (or outputs), each used once; give every
    // tensor of the partition's metadata ("inputs"/"outputs" of 0/ostrelrt-hsi.json, or of
    // custom_graph_metadata.json). Dimension 0 is the batch: it may be any count, which the call
    // splits into the model's device batches; the other dimensions are one item of the
    // metadata's "cpu_shape". When input 0's dtype is "int8" every tensor is int8 (1 byte an
    // element), otherwise every tensor is float (4 bytes), whatever the other records say. The
    // host sizes each output as its own record's shape; items past its dimension 0 are never
    // written.
    // `weights` is read only in the custom-operator flows. Throws std::runtime_error when the
    // model has no runner for partition 0 (runner_type "qxesim", "zeb_mlir", "zeb_be"), and
    // OstrelRTException when the tensors do not match the metadata.
    virtual void runTensors(const std::vector<TensorArg>& inputs, const std::vector<TensorArg>& outputs,
                            const std::vector<TensorArg>& weights) = 0;
    // runModelNew with the model library's own shapes: each record's index is its place in the
    // model's inputs (or outputs); a tensor no record names is passed with a null address.
    virtual void runBuffers(const std::vector<BufferArg>& inputs, const std::vector<BufferArg>& outputs) = 0;
    // Runs the whole model once through the model library, which calls back for each partition
    // on the accelerator. Outputs are sized as outputShapes() says. A status the model library
    // refuses the call with (shapes or counts that are not the model's) throws
    // BadArgsException; exceptions of the partitions' runs pass through unchanged. Needs the
    // model library's entries, which are not bound with option "no_failsafe" or in the
    // custom-operator flows (OstrelRTException).
    virtual void runModelNew(const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs) = 0;
    // Runs a float batch through the model library's main entry one item at a time. Both
    // shapes have dimension 0 as the batch and must agree on it (OstrelRTException otherwise);
    // output item b receives the entry's result for input item b (its item size of floats from
    // outputShape). Times its phases with the calling thread's timer.
    virtual void runBatched(void* input, const std::vector<uint64_t>& inputShape, void* output,
                            const std::vector<uint64_t>& outputShape) = 0;
    // The model library's main entry called as entry(b, a); its result is the entry's.
    virtual void* callModelSwapped(void* a, void* b) = 0;
    // The model library's main entry called as entry(input, input).
    virtual void* callModel(void* input) = 0;
    // The model's output shapes, in its output order, as the model library was compiled for;
    // asked anew on each call. Needs the model library's shape entries (OstrelRTException).
    virtual std::vector<std::vector<uint64_t>> outputShapes() = 0;
    // The calling thread's profiling interval: one labelled interval at a time (a start while
    // one runs is ignored). Records go to cpu_inference_summary_<thread id>.json in the working
    // directory when the instance is destroyed.
    virtual void startTimer(std::string label) = 0;
    virtual void stopTimer() = 0;
    // Layer-by-layer profiling of runners built afterwards, when the model was compiled with
    // profiling (otherwise a warning on standard output); existing runners are unchanged.
    virtual void enableLayerProfiling() = 0;
    virtual void disableLayerProfiling() = 0;
};

}  // namespace ostrelrt::client

// The C entry points. They keep C linkage and let exceptions through to the caller.
// roundevenf is exported too but not declared here: <math.h> declares it as well.
extern "C" {

// A model instance on options->modelDir (docs/model-directory.md), ready to run when it
// returns: the model library is bound and one hardware runner is built per partition.
// `optionsSize` is the caller's sizeof(Options); no byte beyond it is read, and a size other
// than this build's prints a warning. The library keeps nothing of *options. Throws
// std::invalid_argument for a missing partition-info.json or configuration JSON,
// LoaderException when the model library or an entry it needs cannot be loaded, and
// OstrelRTException (or a standard exception, see above) for anything else it cannot use;
// a runner refuses a processor without AVX-512 VL and BF16.
OSTREL_EXPORT ostrelrt::client::ImplBase* ostrel_client_Model_createImpl(const Options* options,
                                                                         std::size_t optionsSize);
// Ends an instance: writes its profiling records and buffer dumps (docs/runtime-files.md) and
// frees its runners. Null is ignored. No call on the instance may still be running.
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
