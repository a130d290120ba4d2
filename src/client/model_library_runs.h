#pragma once

// Runs through the model library: the call of its modelNew entry with a blob of the caller's
// tensors, the refusal statuses turned into BadArgsException, and the model's own shapes from
// its getArgsSize/getArgs entries. The entries are null when the model library was not bound
// (option "no_failsafe", the "zcompiler" compiler, the custom-operator flows) or lacks them;
// the operations that need one then throw OstrelRTException instead of calling it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/model_library.h"
#include "ostrelrt/client.h"

namespace ostrelrt::client {

using Shape = std::vector<uint64_t>;
using ShapeList = std::vector<Shape>;

// The decoded blob of getArgs: the model's input and output shapes, asked anew at every call.
struct ModelShapes {
    ShapeList inputs;
    ShapeList outputs;
};
ModelShapes queryModelShapes(GetArgsSizeFn getArgsSize, GetArgsFn getArgs);

// The status-1 line for the first input, within the shorter list, whose shape differs from
// the model's; nothing when every compared input matches.
std::optional<std::string> inputShapeMismatchLine(const std::vector<ModelArg>& inputs, const ShapeList& model);

// modelNew(modelId, blob of inputs and outputs). A non-zero status throws BadArgsException,
// statuses 1 and 3 after a line on std::cerr that compares with `modelInputShapes()`. What
// the model library throws passes through.
void runModelNewEntry(ModelNewFn modelNew, uint64_t modelId, const std::vector<ModelArg>& inputs,
                      const std::vector<ModelArg>& outputs, const std::function<ShapeList()>& modelInputShapes);

// One ModelArg per model tensor: a record's data and the model's shape at the record's index;
// tensors that no record names stay null with an empty shape. An index outside the model's
// tensors, or named twice, throws OstrelRTException (`kind` "input" or "output" names the list).
std::vector<ModelArg> argsOfBuffers(const std::vector<BufferArg>& records, const ShapeList& model, const char* kind);

}  // namespace ostrelrt::client
