#include "runner/staged_views.h"

#include <algorithm>

namespace ostrelrt {

namespace {

template <class Shape>
bool sameShape(const TensorVariant& view, std::size_t type, const Shape& shape) {
    if (view.index() != type) return false;
    return std::visit(
        [&](const auto& v) {
            const auto& dims = v.shape();
            return dims.size() == shape.size() && std::equal(dims.begin(), dims.end(), shape.begin());
        },
        view);
}

template <class Shape>
bool sameShape(const Int8View& view, const Shape& shape) {
    const auto& dims = view.shape();
    return dims.size() == shape.size() && std::equal(dims.begin(), dims.end(), shape.begin());
}

// A view of `shape` with no elements behind it yet; the call points it at its tensor.
template <class T, class Shape>
TensorView<T> unboundView(const Shape& shape) {
    return makeView(static_cast<T*>(nullptr), shape);
}

template <class Shape>
TensorVariant unboundVariant(bool wide, const Shape& shape) {
    if (wide) return unboundView<uint16_t>(shape);
    return unboundView<int8_t>(shape);
}

std::size_t typeOf(bool wide) { return wide ? 2 : 1; }

}  // namespace

bool matchesFloatPath(const StagingBlock& block, const PathPlans<FloatInputPlan, FloatOutputPlan>& path) {
    if (block.variantInputs.size() != path.inputs.size() || block.variantOutputs.size() != path.outputs.size())
        return false;
    for (std::size_t i = 0; i < path.inputs.size(); ++i) {
        const FloatInputPlan& p = path.inputs[i].get();
        if (!sameShape(block.variantInputs[i], typeOf(p.wide), p.layout.stagedShape)) return false;
    }
    for (std::size_t j = 0; j < path.outputs.size(); ++j) {
        const FloatOutputPlan& p = path.outputs[j].get();
        if (!sameShape(block.variantOutputs[j], typeOf(p.wide), p.hwShape)) return false;
    }
    return true;
}

void buildFloatViews(StagingBlock& block, const PathPlans<FloatInputPlan, FloatOutputPlan>& path) {
    block.variantInputs.clear();
    block.variantOutputs.clear();
    for (const auto& planned : path.inputs) {
        const FloatInputPlan& p = planned.get();
        block.variantInputs.push_back(unboundVariant(p.wide, p.layout.stagedShape));
    }
    for (const auto& planned : path.outputs) {
        const FloatOutputPlan& p = planned.get();
        block.variantOutputs.push_back(unboundVariant(p.wide, p.hwShape));
    }
}

bool matchesInt8Path(const StagingBlock& block, const PathPlans<Int8InputPlan, Int8OutputPlan>& path) {
    if (block.int8Inputs.size() != path.inputs.size() || block.int8Outputs.size() != path.outputs.size()) return false;
    for (std::size_t i = 0; i < path.inputs.size(); ++i) {
        if (!sameShape(block.int8Inputs[i], path.inputs[i].get().layout.stagedShape)) return false;
    }
    for (std::size_t j = 0; j < path.outputs.size(); ++j) {
        if (!sameShape(block.int8Outputs[j], path.outputs[j].get().hwShape)) return false;
    }
    return true;
}

void buildInt8Views(StagingBlock& block, const PathPlans<Int8InputPlan, Int8OutputPlan>& path) {
    block.int8Inputs.clear();
    block.int8Outputs.clear();
    for (const auto& p : path.inputs) block.int8Inputs.push_back(unboundView<int8_t>(p.get().layout.stagedShape));
    for (const auto& p : path.outputs) block.int8Outputs.push_back(unboundView<int8_t>(p.get().hwShape));
}

}  // namespace ostrelrt
