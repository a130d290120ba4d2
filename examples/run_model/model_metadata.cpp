/*
 * Works out which of three layouts a model directory has and reads its tensor descriptions from
 * the matching JSON files. readModelMetadata() picks the flow, then hands the chosen files to
 * readJson() and tensorSpecs(), which validate while they convert. In the partition flow,
 * readPartitionInfo() has to run first, because the partition count it stores names the file
 * holding the model's final outputs. Malformed content ends in a MetadataError that names the
 * file.
 */
#include "model_metadata.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace ostrel_host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json readJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw MetadataError("cannot open " + path.string());
    // The false argument turns off parse exceptions; bad text yields a discarded value instead, so
    // it is refused by the same check as a non-object.
    Json value = Json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object()) throw MetadataError(path.string() + " is not a JSON object");
    return value;
}

TensorSpec tensorSpec(const Json& descriptor, const std::string& where) {
    if (!descriptor.is_object()) throw MetadataError(where + " is not a tensor descriptor");
    TensorSpec spec;
    // The name is optional: if missing or not a string it stays empty, whereas a bad type or shape
    // is refused.
    if (descriptor.contains("name") && descriptor["name"].is_string()) spec.name = descriptor["name"];
    if (!descriptor.contains("cpu_dtype") || !descriptor["cpu_dtype"].is_string())
        throw MetadataError(where + " has no \"cpu_dtype\" string");
    spec.dtype = descriptor["cpu_dtype"];
    // Refusing unknown types here means that a HostTensor built from this spec will not throw over
    // its type.
    if (elementBytes(spec.dtype) == 0) throw MetadataError(where + " has the unknown \"cpu_dtype\" " + spec.dtype);
    if (!descriptor.contains("cpu_shape") || !descriptor["cpu_shape"].is_array() || descriptor["cpu_shape"].empty())
        throw MetadataError(where + " has no \"cpu_shape\" of rank 1 or more");
    for (const Json& d : descriptor["cpu_shape"]) {
        // Negative numbers and fractions are refused, and so is 2.0, which parses as a
        // floating-point number. A 0 is accepted and makes an empty tensor.
        if (!d.is_number_unsigned()) throw MetadataError(where + " has a \"cpu_shape\" entry that is no count");
        spec.shape.push_back(d.get<uint64_t>());
    }
    return spec;
}

std::vector<TensorSpec> tensorSpecs(const Json& metadata, const char* section, const fs::path& path) {
    std::vector<TensorSpec> specs;
    // A missing section means no tensors, while one of the wrong kind is an error.
    if (!metadata.contains(section)) return specs;
    if (!metadata[section].is_array()) throw MetadataError(path.string() + ": \"" + section + "\" is not an array");
    for (std::size_t i = 0; i < metadata[section].size(); ++i)
        specs.push_back(
            tensorSpec(metadata[section][i], path.string() + ": \"" + section + "\"[" + std::to_string(i) + "]"));
    return specs;
}

void readPartitionInfo(const fs::path& dir, ModelMetadata& model) {
    const fs::path path = dir / "partition-info.json";
    const Json info = readJson(path);
    if (!info.contains("modelname") || !info["modelname"].is_string())
        throw MetadataError(path.string() + " has no \"modelname\" string");
    model.modelName = info["modelname"];
    // The lower bound of 1 matters to readModelMetadata(), which subtracts 1 from the unsigned
    // count to name the last partition's directory.
    if (!info.contains("num_qxe_partitions") || !info["num_qxe_partitions"].is_number_integer() ||
        info["num_qxe_partitions"].get<int64_t>() < 1)
        throw MetadataError(path.string() + " has no \"num_qxe_partitions\" of 1 or more");
    model.partitions = static_cast<uint32_t>(info["num_qxe_partitions"].get<int64_t>());
    // Comparing a JSON value of another type with a string gives false, so an odd "compiler" entry
    // counts as not being "zcompiler".
    const bool noFailsafe = info.contains("compiler") && info["compiler"] == "zcompiler";
    model.hasModelLibrary = !noFailsafe && fs::exists(dir / "libostrel_usermodel.dll");
}

}  // namespace

// An empty shape gives 1 and a zero dimension gives 0.
uint64_t TensorSpec::elementCount() const {
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    return count;
}

uint64_t elementBytes(const std::string& dtype) {
    if (dtype == "fp32") return 4;
    if (dtype == "bf16") return 2;
    if (dtype == "int8") return 1;
    return 0;
}

const char* flowName(ModelFlow flow) {
    switch (flow) {
        case ModelFlow::PartitionInfo:
            return "partition-info";
        case ModelFlow::CustomOperator:
            return "custom operator";
        case ModelFlow::CustomGraph:
            return "custom graph";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// The runtime's own order: a custom graph, else a custom operator in 0/, else partition-info.json.
ModelMetadata readModelMetadata(const std::string& modelDir) {
    const fs::path dir(modelDir);
    if (!fs::is_directory(dir)) throw MetadataError(modelDir + " is not a directory");
    ModelMetadata model;
    fs::path first, last;
    if (fs::exists(dir / "custom_graph_metadata.json")) {
        model.flow = ModelFlow::CustomGraph;
        first = last = dir / "custom_graph_metadata.json";
    } else if (fs::exists(dir / "0" / "custom_op_metadata.json")) {
        model.flow = ModelFlow::CustomOperator;
        // One file detects this flow, but the tensors come from another in the same directory.
        first = last = dir / "0" / "ostrelrt-hsi.json";
    } else {
        readPartitionInfo(dir, model);
        first = dir / "0" / "ostrelrt-hsi.json";
        // With 4 partitions the last file is in directory 3. With 1 partition it equals the first
        // path.
        last = dir / std::to_string(model.partitions - 1) / "ostrelrt-hsi.json";
    }
    const Json head = readJson(first);
    model.metadataPath = first.string();
    model.inputs = tensorSpecs(head, "inputs", first);
    model.outputs = tensorSpecs(head, "outputs", first);
    // Equal paths reuse the outputs already parsed, so the file is not read twice; this covers
    // both custom flows and a single partition.
    model.modelOutputs = last == first ? model.outputs : tensorSpecs(readJson(last), "outputs", last);
    return model;
}

}  // namespace ostrel_host
