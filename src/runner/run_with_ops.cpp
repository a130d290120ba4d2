#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/throw.h"
#include "ostrelrt/client.h"
#include "runner/bf16.h"
#include "runner/copy_region_convert.h"
#include "runner/ostrel_runner.h"
#include "runner/run_checks.h"
#include "runner/run_plans.h"
#include "runner/staging_arena.h"

// Models built from custom operators: bf16 on the device, the operators' own "preprocess" and
// "postprocess" entries for the layouts. Every tensor is checked before anything is converted
// or run; the staging of the call is one block, borrowed from the runner's pool.

namespace ostrelrt {

namespace {

struct OpsInput {
    bool copyBits = false;  // the caller's data is bf16 already
    uint64_t count = 0;
    OpFn preprocess = nullptr;
    std::vector<int64_t> hwShape;
    uint64_t hwCount = 0;
    StagingLayout::Slot staged = 0;    // Si: the caller's tensor in bf16
    StagingLayout::Slot operated = 0;  // Pi: the hardware tensor the entry writes
};

struct OpsOutput {
    uint64_t count = 0;
    OpFn postprocess = nullptr;
    bool crop = false;  // a plain output that is a region of its hardware tensor, not its start
    std::vector<int64_t> hwShape;
    uint64_t hwCount = 0;
    StagingLayout::Slot hardware = 0;  // Oj
    StagingLayout::Slot host = 0;      // Qj, when an entry writes it
};

// The element count of a record's shape; an empty, negative or oversized shape throws.
uint64_t countOf(const Tensor& t, TensorSide side, uint32_t index) {
    if (t.shape.empty()) {
        if (side == TensorSide::Input)
            OSTREL_THROW(1696, "    Invalid input tensor shape. Input tensor shape is empty ");
        OSTREL_THROW(1802, "    Invalid output tensor shape. Output tensor shape is empty ");
    }
    uint64_t count = 1;
    for (int64_t d : t.shape) {
        const uint64_t limit = std::numeric_limits<int64_t>::max();
        if (d < 0 || (d > 0 && count > limit / static_cast<uint64_t>(d)))
            OSTREL_THROW(__LINE__, tensorLabel(side, index) + " has a negative or oversized shape");
        count *= static_cast<uint64_t>(d);
    }
    return count;
}

std::vector<int64_t> signedShape(const std::vector<uint32_t>& shape) { return {shape.begin(), shape.end()}; }

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// A plain output is the device's tensor in its own dimension order, never re-laid: the caller's
// shape either begins it (the first values), is a region of it (cropped), or has all of its
// elements in another shape (a reshape, the values in order). Returns whether it is cropped.
bool plainOutputCrops(const std::vector<int64_t>& caller, const std::vector<int64_t>& hw, uint64_t count,
                      uint64_t hwCount, uint32_t index) {
    bool begins = caller.size() == hw.size(), region = begins;
    for (std::size_t k = 0; region && k < caller.size(); ++k) {
        if (caller[k] > hw[k]) region = false;
        if (k > 0 && caller[k] != hw[k]) begins = false;
    }
    if (count == 0 || (region && begins) || (!region && count == hwCount)) return false;
    if (region) return true;
    OSTREL_THROW(__LINE__, tensorLabel(TensorSide::Output, index) + ": shape " + shapeText(caller) +
                               " is not a region of the hardware shape " + shapeText(hw));
}

template <class Shape>
std::vector<std::size_t> viewShape(const Shape& shape) {
    return {shape.begin(), shape.end()};
}

OpFn findEntry(const std::map<std::string, OpFn>& entries, const std::string& op, const char* kind) {
    const auto it = entries.find(op);
    if (it == entries.end()) return nullptr;  // "UNKNOWN", "NAN" or a plain tensor: no operator
    if (!it->second) OSTREL_THROW(__LINE__, "Custom operator " + op + " has no " + kind + " entry");
    return it->second;
}

}  // namespace

void OstrelRunner::runWithOps(std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                              const std::vector<client::TensorArg>& weights) {
    const HWClusterParams& params = *hwClusterParams_;
    if (inputs.size() != params.numInputs())
        OSTREL_THROW(1663, "Received " + std::to_string(inputs.size()) + " inputs, expected " +
                               std::to_string(params.numInputs()));
    if (outputs.size() != params.numOutputs())
        OSTREL_THROW(1668, "Received " + std::to_string(outputs.size()) + " outputs, expected " +
                               std::to_string(params.numOutputs()));
    if (weights.size() != params.numWeights())
        OSTREL_THROW(1673, "Received " + std::to_string(weights.size()) + " weights, expected " +
                               std::to_string(params.numWeights()));

    // Plan and check everything, in tensor order, before the first conversion.
    const RunPlans& plans = *runPlans_;
    StagingLayout staging;
    std::vector<OpsInput> ins(inputs.size());
    std::vector<OpsOutput> outs(outputs.size());
    std::vector<CallerTensorCheck> callers;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        const TensorFacts& d = plans.inputFacts[i];
        OpsInput& in = ins[i];
        in.count = countOf(inputs[i], TensorSide::Input, i);
        // bf16 data is taken as it is; other data is fp32 and goes to a bf16 hardware tensor.
        in.copyBits = inputs[i].dtype == "bf16";
        if (!in.copyBits && (d.hwDtype != "bf16" || inputs[i].dtype == "int8"))
            OSTREL_THROW(1706, "    Currently only support bfloat16 datatype ");
        const TensorLayout& hw = d.hw.get();
        in.hwShape = signedShape(hw.shape());
        in.hwCount = hw.elementCount();
        in.preprocess = findEntry(preprocessOps_, d.opName, "preprocess");
        // Without an operator the caller's tensor goes to the device as it is, and the device
        // takes exactly its hardware element count.
        callers.push_back({TensorSide::Input, i, inputs[i].data, in.count, in.preprocess ? in.count : in.hwCount});
        in.staged = staging.reserve(in.count, sizeof(uint16_t));
        if (in.preprocess) in.operated = staging.reserve(in.hwCount, sizeof(uint16_t));
    }
    for (uint32_t j = 0; j < outputs.size(); ++j) {
        const TensorFacts& d = plans.outputFacts[j];
        OpsOutput& out = outs[j];
        out.count = countOf(outputs[j], TensorSide::Output, j);
        if (d.hwDtype != "bf16")
            OSTREL_THROW(__LINE__, tensorLabel(TensorSide::Output, j) + ": hw_dtype " + d.hwDtype +
                                       " is not supported, only bf16");
        const TensorLayout& hw = d.hw.get();
        out.hwShape = signedShape(hw.shape());
        out.hwCount = hw.elementCount();
        out.postprocess = findEntry(postprocessOps_, d.opName, "postprocess");
        // Without an operator the caller receives the first values of the hardware tensor.
        callers.push_back({TensorSide::Output, j, outputs[j].data, out.count, out.postprocess ? out.count : out.hwCount,
                           !out.postprocess});
        out.hardware = staging.reserve(out.hwCount, sizeof(uint16_t));
        if (out.postprocess) out.host = staging.reserve(out.count, sizeof(uint16_t));
    }
    checkCallerTensors(callers);
    for (uint32_t j = 0; j < outputs.size(); ++j) {
        OpsOutput& out = outs[j];
        if (!out.postprocess) out.crop = plainOutputCrops(outputs[j].shape, out.hwShape, out.count, out.hwCount, j);
    }
    const StagingPool::Lease lease = staging_->lend(staging.size());
    const StagingMemory& arena = lease.memory();

    for (std::size_t i = 0; i < ins.size(); ++i) {
        uint16_t* staged = arena.at<uint16_t>(ins[i].staged);
        if (ins[i].count == 0) continue;  // nothing to convert, and maybe no buffer to read
        if (ins[i].copyBits) {
            std::memcpy(staged, inputs[i].data, ins[i].count * sizeof(uint16_t));
        } else {
            floatToBf16(static_cast<const float*>(inputs[i].data), staged, ins[i].count, roundingMode_);
        }
    }

    std::vector<Bf16View> inViews, outViews, extra;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        const OpsInput& in = ins[i];
        if (!in.preprocess) {
            inViews.push_back(makeView(arena.at<uint16_t>(in.staged), viewShape(inputs[i].shape)));
            continue;
        }
        std::vector<Tensor> from{{arena.at<uint16_t>(in.staged), inputs[i].shape, inputs[i].dtype}};
        std::vector<Tensor> to{{arena.at<uint16_t>(in.operated), in.hwShape, inputs[i].dtype}};
        in.preprocess(from, to);
        inViews.push_back(makeView(arena.at<uint16_t>(in.operated), viewShape(in.hwShape)));
    }
    for (const OpsOutput& out : outs)
        outViews.push_back(makeView(arena.at<uint16_t>(out.hardware), viewShape(out.hwShape)));

    executeBf16(inViews, outViews, extra);

    for (std::size_t j = 0; j < outs.size(); ++j) {
        const OpsOutput& out = outs[j];
        uint16_t* host = arena.at<uint16_t>(out.hardware);
        if (out.postprocess) {
            std::vector<Tensor> from{{arena.at<uint16_t>(out.hardware), out.hwShape, ""}};
            std::vector<Tensor> to{{arena.at<uint16_t>(out.host), outputs[j].shape, ""}};
            out.postprocess(from, to);
            host = arena.at<uint16_t>(out.host);
        }
        auto* dst = static_cast<float*>(outputs[j].data);
        if (out.count == 0) continue;
        if (!out.crop) {
            bf16ToFloat(host, dst, out.count);
            continue;
        }
        // Every extent lies inside the hardware one, so each fits 32 bits.
        const std::vector<uint32_t> hwShape(out.hwShape.begin(), out.hwShape.end());
        const std::vector<uint32_t> shape(outputs[j].shape.begin(), outputs[j].shape.end());
        const TensorVariant from = makeView(host, hwShape);
        TensorVariant to = makeView(dst, shape);
        std::vector<uint32_t> index(hwShape.size(), 0);
        copyRegionConvert(from, to, hwShape, shape, index, 0, 1.0f, 0);
    }
}

}  // namespace ostrelrt
