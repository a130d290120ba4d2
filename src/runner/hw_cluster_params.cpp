/*
 * Reads a model's JSON description once, in the constructor, checks it, and keeps the parts that
 * the accessors serve later. Each section has its own reader, and a section that is absent leaves
 * its containers empty, so its count is 0. Tensor descriptors are copied into documents this
 * object owns, while layer lists become parallel vectors in which one index means the same layer.
 * A descriptor or layer lacking a required key throws out of the constructor, so no partly read
 * object is ever available.
 */
#include "runner/hw_cluster_params.h"

#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/regular_file.h"

namespace ostrelrt {
namespace {

// The whole stream as a document; a null value when it does not parse.
void parseOrNull(std::istream& stream, json::Document& document) { json::parseStream(document, stream); }

// Product of a shape array, exact; absent or not an array of integers: 1. Sets `fits` false
// when it does not fit 32 bits.
uint64_t shapeProduct(const json::Value& descriptor, const char* key, bool& fits) {
    std::vector<uint32_t> shape;
    if (const json::Value* v = json::member(descriptor, key)) detail::readShape(*v, shape);
    uint64_t product = 1;
    // Zeros are looked for first, so that a shape such as {65536, 65536, 0} gives 0 and is not
    // reported as too large.
    for (uint32_t d : shape) {
        if (d == 0) return 0;
    }
    for (uint32_t d : shape) {
        product *= d;
        // Stopping here also keeps the product exact: a value within 32 bits times a 32-bit extent
        // always fits 64 bits.
        if (product > std::numeric_limits<uint32_t>::max()) {
            fits = false;
            return product;
        }
    }
    return product;
}

// Prints which key is absent and then throws a general message. Being noreturn, it lets callers
// use the value right after the check.
[[noreturn]] void missingKey(const char* key, const std::string& path) {
    std::cerr << "ERROR: " << key << " entry missing in " << path << "\n";
    throw std::runtime_error("Invalid runtime json");
}

// The six keys every stored descriptor has, in the order they are reported.
void checkDescriptor(const json::Value& descriptor, const std::string& path) {
    if (!json::stringMember(descriptor, "name")) missingKey("name", path);
    if (!json::numberMember(descriptor, "scale_factor")) missingKey("scale_factor", path);
    // The shapes are not required here; shapeProduct counts an absent one as a single element.
    for (const char* key : {"cpu_format", "cpu_dtype", "hw_format", "hw_dtype"}) {
        if (!json::stringMember(descriptor, key)) missingKey(key, path);
    }
}

// The value must already be known to be an array, as the callers establish.
void checkDescriptors(const json::Value& array, const std::string& path) {
    for (const json::Value& descriptor : array.GetArray()) checkDescriptor(descriptor, path);
}

void checkInputSizes(const json::Value& descriptor, uint32_t index) {
    // One flag serves both products, so either shape being too large is enough to refuse the
    // input.
    bool fits = true;
    const uint64_t cpuSize = shapeProduct(descriptor, "cpu_shape", fits);
    const uint64_t hwSize = shapeProduct(descriptor, "hw_shape", fits);
    if (!fits) {
        // Tested before the comparison, because a product that did not fit was cut short and
        // cannot be compared.
        std::cout << "ERROR: Tensor size does not fit 32 bits for input " << index << std::endl;
    } else if (cpuSize > hwSize) {
        // The sizes are element counts, not bytes. A CPU shape {1, 3, 224, 224} has 150528
        // elements and fits a hardware shape {1, 224, 224, 4} with 200704; equal counts pass as
        // well.
        std::cout << "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input " << index
                  << std::endl;
        std::cout << "    CPU tensor size=" << cpuSize << " Hardware tensor size=" << hwSize << std::endl;
    } else {
        return;
    }
    // Reached from both error branches; only the branch without an error returns.
    throw std::runtime_error("Invalid input tensor shapes specified in ostrelrt-hsi.json for the model");
}

// A layer's integer `key`, read as a signed 32-bit value and widened; null when the layer has
// no integer there. An integer outside 32 bits is refused rather than read as something else.
std::optional<uint64_t> layerInteger(const json::Value& layer, const char* key, const std::string& name) {
    const json::Value* value = json::member(layer, key);
    // A value of another type is treated like an absent one, and the caller decides whether that
    // is an error.
    if (!value || !value->IsNumber()) return std::nullopt;
    // Widening goes through the signed 64-bit type, so a negative value is sign-extended: -1
    // becomes 18446744073709551615.
    if (value->IsInt()) return static_cast<uint64_t>(static_cast<int64_t>(value->GetInt()));
    // A number with a fraction part or exponent is no integer and counts as absent.
    if (!value->IsInt64() && !value->IsUint64()) return std::nullopt;
    // Only integers outside the signed 32-bit range get here, 2147483648 for example. The unsigned
    // form is needed for values above the signed 64-bit maximum.
    const std::string text = value->IsInt64() ? std::to_string(value->GetInt64()) : std::to_string(value->GetUint64());
    throw std::runtime_error("Layer " + name + ": " + key + " " + text + " is out of range (a signed 32-bit value)");
}

// Unlike a spill layer's size, an offset is mandatory: its absence ends the construction.
uint64_t layerOffset(const json::Value& layer, const std::string& name, const std::string& path) {
    const std::optional<uint64_t> offset = layerInteger(layer, "offset", name);
    if (!offset) missingKey("offset", path);
    return *offset;
}

// Callers read the name before the integers of a layer, since the range error quotes it.
std::string layerName(const json::Value& layer, const std::string& path) {
    std::optional<std::string> name = json::stringMember(layer, "name");
    if (!name) missingKey("name", path);
    return *name;
}

TensorDescriptor descriptorAt(const json::Document& array, uint32_t index, const char* what) {
    // A section that was not filled is a null document, not an array, so every index into it
    // throws.
    if (!array.IsArray() || index >= array.Size())
        throw std::out_of_range(std::string(what) + " index " + std::to_string(index) + " out of range");
    return array[index].GetObject();
}

uint32_t sizeOf(const json::Document& array) { return array.IsArray() ? array.Size() : 0; }

}  // namespace

HWClusterParams::HWClusterParams(const std::string& path, uint8_t defaultPlcOutputMode) {
    std::ifstream stream = openRegularFile(path);
    // Only a file that cannot be opened is reported here; text that does not parse reaches the
    // readers as a null root.
    if (!stream) throw std::invalid_argument("OstrelRT HSI JSON path " + path + " not valid!");
    json::Document document;
    parseOrNull(stream, document);
    const json::Value& root = document;

    // The sections are read in this order, so a document with several errors reports the one in
    // the earliest section.
    readInputs(root, path);
    readOutputs(root, path);
    readWeights(root, path);
    readWeightsExtend(root, path);
    readSpills(root, path);
    readRuntimeControl(root, defaultPlcOutputMode);
}

void HWClusterParams::readInputs(const json::Value& root, const std::string& path) {
    const json::Value* inputs = json::arrayMember(root, "inputs");
    if (!inputs) return;
    for (uint32_t i = 0; i < inputs->Size(); ++i) {
        // The keys are checked before the sizes, input by input, so the first faulty input is the
        // one reported.
        checkDescriptor((*inputs)[i], path);
        checkInputSizes((*inputs)[i], i);
    }
    // The parsed document is local to the constructor, so the array is copied with the member's
    // own allocator to outlive it.
    inputs_.CopyFrom(*inputs, inputs_.GetAllocator());
}

void HWClusterParams::readOutputs(const json::Value& root, const std::string& path) {
    const json::Value* outputs = json::arrayMember(root, "outputs");
    if (!outputs) return;
    // Outputs get the key check only; their CPU and hardware sizes are not compared here.
    checkDescriptors(*outputs, path);
    outputs_.CopyFrom(*outputs, outputs_.GetAllocator());
}

void HWClusterParams::readWeights(const json::Value& root, const std::string& path) {
    const json::Value* weights = json::member(root, "weights");
    if (!weights) return;
    // Weights come in two forms. An array holds full descriptors and fills weights_; otherwise a
    // "layers" array fills the name and offset vectors, and numWeights() stays 0.
    if (weights->IsArray()) {
        checkDescriptors(*weights, path);
        weights_.CopyFrom(*weights, weights_.GetAllocator());
        return;
    }
    const json::Value* layers = json::arrayMember(*weights, "layers");
    if (!layers) return;
    for (const json::Value& layer : layers->GetArray()) {
        std::string name = layerName(layer, path);
        weightLayerOffsets_.push_back(layerOffset(layer, name, path));
        // The name is moved last because layerOffset still needs it for its error message.
        weightLayerNames_.push_back(std::move(name));
    }
}

void HWClusterParams::readWeightsExtend(const json::Value& root, const std::string& path) {
    const json::Value* extend = json::arrayMember(root, "weightsExtend");
    if (!extend) return;
    checkDescriptors(*extend, path);
    weightsExtend_.CopyFrom(*extend, weightsExtend_.GetAllocator());
}

void HWClusterParams::readSpills(const json::Value& root, const std::string& path) {
    const json::Value* spills = json::objectMember(root, "spills");
    // Without a "spills" object or its "layers" array the three spill vectors stay empty.
    const json::Value* layers = spills ? json::arrayMember(*spills, "layers") : nullptr;
    if (!layers) return;
    for (const json::Value& layer : layers->GetArray()) {
        std::string name = layerName(layer, path);
        spillOffsets_.push_back(layerOffset(layer, name, path));
        // Every layer gets an entry, so sizes stay aligned with the names.
        spillSizes_.push_back(layerInteger(layer, "size", name).value_or(0));
        spillNames_.push_back(std::move(name));
    }
}

void HWClusterParams::readRuntimeControl(const json::Value& root, uint8_t defaultPlcOutputMode) {
    // Set first, so the caller's default holds unless the document gives an integer mode; a mode
    // of another type is ignored.
    plcOutputMode_ = defaultPlcOutputMode;
    if (const json::Value* control = json::objectMember(root, "gdr_runtime_control")) {
        const json::Value* mode = json::member(*control, "plc_output_mode");
        if (mode && mode->IsInt()) plcOutputMode_ = mode->GetInt();
    }
}

uint32_t HWClusterParams::numInputs() const { return sizeOf(inputs_); }
uint32_t HWClusterParams::numOutputs() const { return sizeOf(outputs_); }
uint32_t HWClusterParams::numWeights() const { return sizeOf(weights_); }
uint32_t HWClusterParams::numWeightsExtend() const { return sizeOf(weightsExtend_); }

TensorDescriptor HWClusterParams::input(uint32_t index) const { return descriptorAt(inputs_, index, "Input"); }
TensorDescriptor HWClusterParams::output(uint32_t index) const { return descriptorAt(outputs_, index, "Output"); }
TensorDescriptor HWClusterParams::weight(uint32_t index) const { return descriptorAt(weights_, index, "Weight"); }
TensorDescriptor HWClusterParams::weightsExtendEntry(uint32_t index) const {
    return descriptorAt(weightsExtend_, index, "Extended weight");
}

// An index past the end gives 0, the same answer as a layer without a size, whereas the descriptor
// accessors throw.
uint64_t HWClusterParams::spillSize(std::size_t index) const {
    return index < spillSizes_.size() ? spillSizes_[index] : 0;
}

}  // namespace ostrelrt
