/*
 * Checks the files and indices named on the command line against the model's metadata and reports
 * a mismatch as an ArgumentError. readInputFiles() loads one item per named input through
 * readItem(), and checkOutputIndices() tests output indices against the roads that will run.
 */
#include "input_files.h"

#include <filesystem>
#include <system_error>

namespace ostrel_host {
namespace {

// The Tensors road gives back partition 0's outputs and other roads the last partition's, so the
// counts can differ when there are several partitions.
std::size_t outputsOf(RunKind kind, const ModelMetadata& model) {
    return kind == RunKind::Tensors ? model.outputs.size() : model.modelOutputs.size();
}

HostTensor readItem(uint32_t index, const std::string& path, const TensorSpec& spec) {
    const std::string option = "--input " + std::to_string(index) + ": ";
    HostTensor item(spec.name, spec.dtype, spec.shape);
    std::error_code error;
    // The error_code overload reports failure without throwing, so the message can name the option
    // and the system's reason.
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw ArgumentError(option + "cannot read " + path + ": " + error.message());
    if (size != item.bytes())
        throw ArgumentError(option + path + " holds " + std::to_string(size) + " bytes; input " +
                            std::to_string(index) + " " + spec.name + shapeText(spec.shape) + " " + spec.dtype +
                            " takes " + std::to_string(item.bytes()));
    // load() throws std::runtime_error, for instance if the file changed after the size check; it
    // is rethrown as the type used for the other refusals.
    try {
        item.load(path);
    } catch (const std::exception& e) {
        throw ArgumentError(option + e.what());
    }
    return item;
}

}  // namespace

std::string countText(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::map<uint32_t, HostTensor> readInputFiles(const Arguments& args, const ModelMetadata& model) {
    std::map<uint32_t, HostTensor> items;
    for (const auto& [index, path] : args.inputFiles) {
        if (index >= model.inputs.size())
            throw ArgumentError("--input " + std::to_string(index) + ": the model has " +
                                countText(model.inputs.size(), "input"));
        items.emplace(index, readItem(index, path, model.inputs[index]));
    }
    return items;
}

void checkOutputIndices(const Arguments& args, const ModelMetadata& model, const std::vector<RunKind>& roads) {
    // An index must exist on every listed road: with 3 partition 0 outputs and 1 model output,
    // index 2 passes for Tensors but is refused if another road is listed too.
    for (const auto& entry : args.outputFiles)
        for (RunKind kind : roads)
            if (entry.first >= outputsOf(kind, model))
                throw ArgumentError("--output " + std::to_string(entry.first) + ": " + runKindName(kind) +
                                    " gives back " + countText(outputsOf(kind, model), "output"));
}

}  // namespace ostrel_host
