#pragma once

// The start every float and 8-bit call shares, over the runner's plans: the descriptors' faults
// first, then each caller tensor against its CPU element count; and the vectors of views a
// staging block keeps for the execute operations, built once per block and pointed at each
// call's tensors.

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "runner/run_checks.h"
#include "runner/run_plans.h"
#include "runner/staging_arena.h"
#include "runner/tensor_views.h"

namespace ostrelrt {

// The caller's view counts must already match the metadata's tensor counts.
template <class View>
void checkCallerTensorsAgainst(const RunPlans& plans, const std::vector<View>& inputs,
                               const std::vector<View>& outputs) {
    for (const auto& d : plans.inputs) d.get();
    for (const auto& d : plans.outputs) d.get();
    for (uint32_t i = 0; i < inputs.size(); ++i)
        checkCallerTensor(
            {TensorSide::Input, i, inputs[i].data(), inputs[i].size(), plans.inputs[i].get().cpu.elementCount()});
    for (uint32_t j = 0; j < outputs.size(); ++j)
        checkCallerTensor(
            {TensorSide::Output, j, outputs[j].data(), outputs[j].size(), plans.outputs[j].get().cpu.elementCount()});
}

// Points a view at `data`, keeping its shape.
template <class T>
void pointView(TensorView<T>& view, T* data) {
    view.storage().reset_data(data, view.size());
}
template <class T>
void pointView(TensorVariant& variant, T* data) {
    pointView(std::get<TensorView<T>>(variant), data);
}

// Whether the block's variant views are the float path's: one per tensor, each of the type
// and shape its plan stages. Another path, or an execute operation that changed them, needs
// them built again.
bool matchesFloatPath(const StagingBlock& block, const PathPlans<FloatInputPlan, FloatOutputPlan>& path);
void buildFloatViews(StagingBlock& block, const PathPlans<FloatInputPlan, FloatOutputPlan>& path);

bool matchesInt8Path(const StagingBlock& block, const PathPlans<Int8InputPlan, Int8OutputPlan>& path);
void buildInt8Views(StagingBlock& block, const PathPlans<Int8InputPlan, Int8OutputPlan>& path);

}  // namespace ostrelrt
