/*
 * Sends one input pattern through a chosen entry point of a model instance and turns the outcome
 * into a one-line report. The buffers are allocated and filled first, and the reference is
 * computed on the host before the instance is called. A small wrapper then passes the buffers in
 * the form its entry point takes, and the output is compared with the reference. An exception from
 * the call becomes the text of a failed report. Nothing is kept between calls, so concurrent
 * callers share the instance but not their buffers.
 */
#include "model_runs.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "host_tensors.h"

namespace ostrel_host {

using ostrel_samples::SampleModel;
using ostrelrt::client::ImplBase;

namespace {

constexpr std::size_t kShownValues = 6;

// The accelerator part directly: one record per tensor, the batch in dimension 0.
void runTensors(ImplBase& instance, const SampleModel& model, HostTensor& input, HostTensor& output) {
    ostrelrt::client::TensorArg in;
    in.data = input.data();
    in.name = model.inputName;
    in.index = 0;
    in.dtype = model.hostType;
    in.shape = input.shape();
    // Starting from a copy keeps the index, element type and shape equal on both sides; the sample
    // models have the same shape for input and output. Only the address and the name must be
    // replaced.
    ostrelrt::client::TensorArg out = in;
    out.data = output.data();
    out.name = model.outputName;
    instance.runTensors({in}, {out}, {});
}

// Through the model library, which checks the shapes and calls back for its partition.
void runModelNew(ImplBase& instance, HostTensor& input, HostTensor& output) {
    instance.runModelNew({{input.data(), input.shape()}}, {{output.data(), output.shape()}});
}

// The model library's host code, item by item.
void runBatched(ImplBase& instance, HostTensor& input, HostTensor& output) {
    instance.runBatched(input.data(), input.shape(), output.data(), output.shape());
}

// The dimensions {1, 8, 8, 16} become "[1,8,8,16]", and an empty shape becomes "[]".
std::string shapeText(const std::vector<uint64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

// Rethrows the exception to find its class, so error must not be null. Handlers are tried from top
// to bottom: a specific class has to stand above its bases, or std::exception would take
// std::invalid_argument and the report would lose the name.
std::string describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ostrelrt::client::BadArgsException& e) {
        return std::string("BadArgsException: ") + e.what();
    } catch (const ostrelrt::client::LoaderException& e) {
        return std::string("LoaderException: ") + e.what();
    } catch (const ostrelrt::OstrelRTException& e) {
        return std::string("OstrelRTException: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("std::invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

RunReport runAndCheck(ImplBase& instance, const SampleModel& model, RunKind kind, uint32_t batch, uint32_t seed) {
    // The model library's shapes have a batch of one item.
    const uint32_t items = kind == RunKind::Model ? 1 : batch;
    HostTensor input(model, items);
    HostTensor output(model, items);
    input.fillPattern(seed);
    output.fillSentinel();
    // Taken before the run, so the reference cannot depend on anything the run does to the
    // buffers.
    const HostTensor expected = expectedOutput(model, input);

    std::ostringstream line;
    line << std::left << std::setw(12) << runKindName(kind) << " " << model.outputName << shapeText(output.shape())
         << ": ";
    // A new report has ok and skipped false, which is why the failure path below only fills in the
    // text.
    RunReport report;
    // A skipped run also sets ok, so a caller that counts runs has to test skipped first.
    if (kind == RunKind::Batched && model.hostType != "fp32") {
        report.ok = true;
        report.skipped = true;
        report.text = line.str() + "skipped (runBatched takes fp32 tensors)";
        return report;
    }
    try {
        switch (kind) {
            case RunKind::Tensors:
                runTensors(instance, model, input, output);
                break;
            case RunKind::Model:
                runModelNew(instance, input, output);
                break;
            case RunKind::Batched:
                runBatched(instance, input, output);
                break;
        }
    } catch (...) {
        report.text = line.str() + "FAILED: " + describeException(std::current_exception());
        return report;
    }
    const std::string mismatch = compareTensors(model, output, expected);
    // std::left is still in force from the run's name, so std::right is needed to put the zeros in
    // front: a checksum of 0x1f prints as 000000000000001f.
    line << output.firstValues(kShownValues) << " ...  checksum " << std::hex << std::setw(16) << std::setfill('0')
         << std::right << output.checksum() << std::dec << "  ";
    report.ok = mismatch.empty();
    report.text = line.str() + (report.ok ? "matches the host reference" : "MISMATCH: " + mismatch);
    return report;
}

}  // namespace ostrel_host
