#pragma once

// The host-side runner of one model partition, whatever executes it. It holds the partition's
// metadata, the custom-operator entries that pre- and post-process tensors, and the bf16
// rounding mode, and it refuses, at construction, a processor that cannot run the conversion
// kernels. Its run paths turn the caller's tensors into staged tensors in the hardware layouts
// and types and hand them to the execute operations of the derived runner.
//
// After construction (and after the model instance has filled the operation maps) the base is
// only read, so several threads may run the run paths of one runner at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/option_keys.h"
#include "runner/hw_cluster_params.h"
#include "runner/lent_buffer_set.h"
#include "runner/tensor.h"
#include "runner/tensor_views.h"

namespace ostrelrt {

namespace client {
struct TensorArg;  // the host's tensor record (public header)
}

class DeviceContext;
struct RunPlans;
class StagingPool;

class OstrelRunner {
public:
    using OptionMap = options::OptionMap;

    // Reads `hsiPath` into HWClusterParams (its exceptions pass through), then the rounding
    // mode from "bfloat16_conversion_mode" (std::bad_any_cast for a value that is not a
    // std::string; std::invalid_argument for a text other than "rounding" or "truncate"), then
    // checks the processor: without AVX-512 VL and BF16 it throws OstrelRTException
    // ("    AVX512 support enabled but CPU does not support AVX512!"). `options` may be null
    // (no options) and is read only here.
    OstrelRunner(const std::string& name, const std::string& hsiPath, bool profiling, OptionMap* options,
                 bool defaultPlcOutputMode);
    virtual ~OstrelRunner();

    OstrelRunner(const OstrelRunner&) = delete;
    OstrelRunner& operator=(const OstrelRunner&) = delete;

    // The partition's metadata; owned by the runner, valid while it lives.
    HWClusterParams* hwClusterParams() const { return hwClusterParams_.get(); }

    const std::string& name() const { return name_; }
    bool profiling() const { return profiling_; }
    int roundingMode() const { return roundingMode_; }

    // "op_name" to the custom operator's "preprocess" / "postprocess" entry. The model instance
    // fills them after construction and before the first run.
    std::map<std::string, OpFn>& preprocessOps() { return preprocessOps_; }
    std::map<std::string, OpFn>& postprocessOps() { return postprocessOps_; }
    const std::map<std::string, OpFn>& preprocessOps() const { return preprocessOps_; }
    const std::map<std::string, OpFn>& postprocessOps() const { return postprocessOps_; }

    // What the run paths derive from the metadata, worked out at construction.
    const RunPlans& runPlans() const { return *runPlans_; }

    // The run paths. The caller's buffers are borrowed for the call.
    // Custom-operator flows: fp32 (or bf16) tensors; `weights` is only counted.
    void runWithOps(std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                    const std::vector<client::TensorArg>& weights);
    // 8-bit tensors in CPU layouts.
    void runQuantized(const std::vector<Int8View>& inputs, const std::vector<Int8View>& outputs);
    // fp32 tensors in CPU layouts.
    void runFloat(const std::vector<FloatView>& inputs, const std::vector<FloatView>& outputs);

    // Execute operations of the derived runner: each writes its outputs through the output
    // views. `extra` of executeBf16 is passed empty and not read.
    virtual void executeBf16(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs,
                             std::vector<Bf16View>& extra) = 0;
    // Each variant holds an int8 (index 1) or a bf16 (index 2) view.
    virtual void executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) = 0;
    virtual void executeBf16Preallocated(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs) = 0;
    virtual void executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs) = 0;
    virtual void executeInt8ToBf16(std::vector<Int8View>& inputs, std::vector<Bf16View>& outputs) = 0;
    // The runner's device context, not owned; the base has none (null).
    virtual DeviceContext* deviceContext();
    // A free buffer set for one runFloat call to stage into, waiting while all are in use; an
    // empty loan when the runner has none to lend (the base never has), and the call then
    // stages on its own and calls executeMixed.
    virtual BufferSetLoan lendBufferSet();

private:
    std::string name_;
    std::shared_ptr<HWClusterParams> hwClusterParams_;
    OptionMap* options_ = nullptr;
    bool profiling_ = false;
    std::map<std::string, OpFn> preprocessOps_;
    std::map<std::string, OpFn> postprocessOps_;
    int roundingMode_ = RoundingMode::Rounding;
    std::unique_ptr<const RunPlans> runPlans_;
    // Staging blocks kept for later calls; each call borrows one of its own.
    std::unique_ptr<StagingPool> staging_;
};

}  // namespace ostrelrt
