/*
 * Recognises a sample model from its metadata and checks a finished call against results computed
 * on the host. sampleModelOf supplies the sample, or null when there is nothing to compare with;
 * checkSampleOutputs then recomputes each item from the call's input buffer, so that buffer must
 * still hold what the call was given.
 */
#include "sample_check.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace ostrel_host {

using ostrel_samples::SampleModel;

namespace {

bool describesSample(const TensorSpec& spec, const SampleModel& sample) {
    return spec.dtype == sample.hostType && spec.shape == sample.shape;
}

}  // namespace

// The name alone is not enough: the single input and output must also match the sample's type and
// exact shape.
const SampleModel* sampleModelOf(const ModelMetadata& model) {
    const SampleModel* sample = ostrel_samples::findSampleModel(model.modelName);
    if (!sample || model.inputs.size() != 1 || model.outputs.size() != 1) return nullptr;
    if (!describesSample(model.inputs[0], *sample) || !describesSample(model.outputs[0], *sample)) return nullptr;
    return sample;
}

std::string checkSampleOutputs(const SampleModel& sample, const CallTensors& call) {
    if (call.inputs.size() != 1 || call.outputs.size() != 1)
        return "the call does not have the sample's one input and output";
    const HostTensor& input = call.inputs[0];
    const HostTensor& output = call.outputs[0];
    const uint64_t perItem = sample.elementCount();
    const uint64_t width = sample.hostElementBytes();
    // Whole items are required, since the loop below steps item by item: with 12 elements per
    // item, 48 elements make 4 items and 50 are turned away.
    if (input.dtype() != sample.hostType || output.dtype() != sample.hostType ||
        input.elements() != output.elements() || input.elements() % perItem != 0)
        return "the call's tensors are not the sample's";
    const uint64_t items = input.elements() / perItem;
    std::vector<unsigned char> expected(output.bytes());
    // Offsets are in bytes: with 12 elements of 4 bytes, item 2 starts at byte 96.
    for (uint64_t b = 0; b < items; ++b)
        ostrel_samples::referenceItem(sample, static_cast<const unsigned char*>(input.data()) + b * perItem * width,
                                      expected.data() + b * perItem * width);
    const auto* got = static_cast<const unsigned char*>(output.data());
    uint64_t differing = 0, first = 0;
    for (uint64_t k = 0; k < output.elements(); ++k) {
        // Comparing bytes rather than numbers makes 0.0 and -0.0 differ, while identical NaN
        // patterns match.
        if (std::memcmp(got + k * width, expected.data() + k * width, width) == 0) continue;
        if (differing++ == 0) first = k;
    }
    if (differing == 0) return {};
    // Wrapping the expected bytes in a HostTensor of the output's type lets value() produce both
    // numbers in the message.
    const HostTensor reference = [&] {
        HostTensor t(output.name(), output.dtype(), output.shape());
        std::memcpy(t.data(), expected.data(), expected.size());
        return t;
    }();
    std::ostringstream text;
    text << differing << " of " << output.elements() << " values differ; the first is element " << first << ": got "
         << output.value(first) << ", expected " << reference.value(first);
    return text.str();
}

}  // namespace ostrel_host
