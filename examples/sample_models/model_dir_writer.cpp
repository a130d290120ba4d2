/*
 * Turns a SampleModel into the files of a model directory. The directory is cleared first, then
 * the contents are generated in memory from the one description and written out, and the model
 * library is copied in last. The JSON descriptions and the accelerator program share the buffer
 * ids defined here, so that the buffer a file describes is the one the program addresses.
 */
#include "model_dir_writer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "accelerator_program.h"

namespace ostrel_samples {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// vexa_id of each external buffer; the kernel argument is vexa_id + kArgumentOfVexaId.
constexpr uint32_t kWeightsId = 0;
constexpr uint32_t kInputId = 1;
constexpr uint32_t kOutputId = 2;

// Closing before the test matters: buffered data may reach the disk only then, and a failure in
// the stream's destructor would go unnoticed. A file that could not be opened ends in the same
// exception.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Both sides get the same layout and shape; only the element type can differ, as in fp32 against
// bf16 for "add".
Json tensorDescriptor(const SampleModel& model, const std::string& name) {
    return Json{{"name", name},         {"scale_factor", 1.0},          {"zero_point", 0},
                {"cpu_format", "NHWC"}, {"cpu_dtype", model.hostType},  {"cpu_shape", model.shape},
                {"hw_format", "NHWC"},  {"hw_dtype", model.deviceType}, {"hw_shape", model.shape}};
}

Json partitionInfo(const SampleModel& model) {
    return Json{{"modelname", model.name},
                {"num_qxe_partitions", 1},
                {"tesvik_profiling_enabled", false},
                {"runner_type", "hw"}};
}

// The JSON library makes an object of a brace list whose elements are all pairs starting with a
// string, and an array of any other. Inputs, outputs and layers therefore become arrays of one
// object; dropping a pair of braces would change the structure.
Json partitionMetadata(const SampleModel& model) {
    return Json{{"inputs", {tensorDescriptor(model, model.inputName)}},
                {"outputs", {tensorDescriptor(model, model.outputName)}},
                {"weights", {{"layers", {{{"name", model.name + "_weights"}, {"offset", 0}}}}}},
                {"device_batch_size", 1}};
}

// Buffer names carry their kind ("wts_ddr", "ifm_ddr", "ofm_ddr") and contain the tensor
// names, which is how the runner finds each tensor's buffer size.
Json externalBuffers(const SampleModel& model) {
    // One size serves all three buffers because they share shape and device type: "add" has 1024
    // elements of 2 bytes, so 2048.
    const uint64_t bytes = model.elementCount() * model.deviceElementBytes();
    auto entry = [bytes](uint32_t id, const std::string& name) {
        return Json{{"vexa_id", id}, {"name", name}, {"size_in_bytes", bytes}};
    };
    return Json{{"external_buffers",
                 {{"weights", entry(kWeightsId, model.name + "_wts_ddr")},
                  {"input", entry(kInputId, model.inputName + "_ifm_ddr_0")},
                  {"output", entry(kOutputId, model.outputName + "_ofm_ddr_0")}}}};
}

// output = input (op) weights, element by element, over the whole tensor.
std::string transactionBinary(const SampleModel& model) {
    const AcceleratorProgram::Operand weights{kWeightsId + kArgumentOfVexaId, 0};
    const AcceleratorProgram::Operand input{kInputId + kArgumentOfVexaId, 0};
    const AcceleratorProgram::Operand output{kOutputId + kArgumentOfVexaId, 0};
    // The program stores the count in one 32-bit word, so a model's element count has to fit in
    // it.
    const auto count = static_cast<uint32_t>(model.elementCount());
    AcceleratorProgram program;
    if (model.operation == Operation::AddBf16)
        program.addBf16(input, weights, output, count);
    else
        program.addInt8Saturating(input, weights, output, count);
    return program.transactionBinary();
}

// Deletes a directory only if it is empty or holds partition-info.json, the mark of a model
// directory. Removing everything keeps files of an earlier model from staying behind.
void prepareDirectory(const fs::path& dir) {
    if (fs::exists(dir)) {
        if (!fs::is_empty(dir) && !fs::exists(dir / "partition-info.json"))
            throw std::runtime_error(dir.string() + " exists and is not a model directory; not replacing it");
        fs::remove_all(dir);
    }
    fs::create_directories(dir / "0");
}

}  // namespace

std::vector<std::string> writeModelDirectory(const SampleModel& model, const fs::path& dir,
                                             const fs::path& modelLibrary) {
    // This can delete the whole of dir, so modelLibrary must lie outside it.
    prepareDirectory(dir);
    const std::vector<uint8_t> weights = deviceWeights(model);
    // partition-info.json comes first: if a later write fails, the partial directory still carries
    // the mark and the next call can replace it.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"partition-info.json", partitionInfo(model).dump(2) + "\n"},
        {"0/ostrelrt-hsi.json", partitionMetadata(model).dump(2) + "\n"},
        {"0/external_buffer_id.json", externalBuffers(model).dump(2) + "\n"},
        {"0/ctrl_pkts.vexbin", "sample device configuration: " + model.name + "\n"},
        {"0/ml_txn_0.bin", transactionBinary(model)},
        {"0/wts32.bin", std::string(weights.begin(), weights.end())},
    };
    std::vector<std::string> written;
    for (const auto& [relative, content] : files) {
        writeFile(dir / relative, content);
        written.push_back(relative);
    }
    fs::copy_file(modelLibrary, dir / "libostrel_usermodel.dll", fs::copy_options::overwrite_existing);
    // The library is copied last but listed second, to keep the documented order.
    written.insert(written.begin() + 1, "libostrel_usermodel.dll");
    return written;
}

}  // namespace ostrel_samples
