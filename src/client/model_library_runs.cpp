#include "client/model_library_runs.h"

#include <algorithm>
#include <iostream>

#include "client/model_arg_blob.h"
#include "client/record_index.h"
#include "common/throw.h"
#include "ostrelrt/exceptions.h"

namespace ostrelrt::client {

namespace {
void requireEntry(const void* entry, const char* name) {
    if (!entry)
        OSTREL_THROW(__LINE__,
                     std::string("ERROR: the model library's ") + name + " entry is not bound, cannot continue!");
}

std::string dimensionList(const Shape& shape) {
    std::string text;
    for (uint64_t d : shape) text += std::to_string(d) + ",";
    return text;
}
// The diagnostic of a refused run, composed whole before anything is written. It is best
// effort: when the model's shapes cannot be had, whatever the query throws, there is none.
std::optional<std::string> refusalLine(int status, const std::vector<ModelArg>& inputs,
                                       const std::function<ShapeList()>& modelInputShapes) {
    if (status != 3 && (status != 1 || inputs.empty())) return std::nullopt;
    try {
        const ShapeList model = modelInputShapes();
        if (status == 1) return inputShapeMismatchLine(inputs, model);
        return "Number of Inputs do not match. Expected " + std::to_string(model.size()) + ", got " +
               std::to_string(inputs.size());
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace

ModelShapes queryModelShapes(GetArgsSizeFn getArgsSize, GetArgsFn getArgs) {
    requireEntry(reinterpret_cast<const void*>(getArgsSize), "getArgsSize");
    requireEntry(reinterpret_cast<const void*>(getArgs), "getArgs");
    const uint64_t size = getArgsSize();
    // At least one byte, so that the model library never receives a null buffer.
    std::vector<uint8_t> buffer(std::max<uint64_t>(size, 1));
    getArgs(buffer.data());
    std::vector<ModelArg> inputs;
    std::vector<ModelArg> outputs;
    // The decoder gets the reported size, not the buffer's: a reported 0 is refused as too short
    // for the input count, although one byte was allocated.
    decodeModelArgBlob(buffer.data(), size, inputs, outputs);
    ModelShapes shapes;
    // Only the shapes are moved out; the data addresses in the decoded entries are dropped.
    for (ModelArg& a : inputs) shapes.inputs.push_back(std::move(a.shape));
    for (ModelArg& a : outputs) shapes.outputs.push_back(std::move(a.shape));
    return shapes;
}

std::optional<std::string> inputShapeMismatchLine(const std::vector<ModelArg>& inputs, const ShapeList& model) {
    // Stops at the shorter list, so a difference in length alone yields no line.
    const std::size_t compared = std::min(inputs.size(), model.size());
    for (std::size_t i = 0; i < compared; ++i) {
        if (inputs[i].shape == model[i]) continue;
        return "Shapes do not match for Input " + std::to_string(static_cast<uint32_t>(i)) + ". Expected (" +
               dimensionList(model[i]) + "), got (" + dimensionList(inputs[i].shape) + ")";
    }
    return std::nullopt;
}

void runModelNewEntry(ModelNewFn modelNew, uint64_t modelId, const std::vector<ModelArg>& inputs,
                      const std::vector<ModelArg>& outputs, const std::function<ShapeList()>& modelInputShapes) {
    requireEntry(reinterpret_cast<const void*>(modelNew), "modelNew");
    std::vector<uint8_t> blob;
    encodeModelArgBlob(blob, inputs, outputs);
    const int status = modelNew(modelId, blob.data());
    if (status == 0) return;
    if (std::optional<std::string> line = refusalLine(status, inputs, modelInputShapes))
        std::cerr << *line << std::endl;
    throw BadArgsException(status);
}

std::vector<ModelArg> argsOfBuffers(const std::vector<BufferArg>& records, const ShapeList& model, const char* kind) {
    std::vector<ModelArg> args(model.size());
    RecordPositions positions(model.size(), "runBuffers", kind, "the model's ", "");
    for (const BufferArg& r : records) {
        const std::size_t p = positions.take(r.index);
        args[p].data = r.data;
        args[p].shape = model[p];
    }
    return args;
}

}  // namespace ostrelrt::client
