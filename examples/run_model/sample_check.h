#pragma once

// The sample models' reference: a model directory that holds one of them gets every output
// value checked against the host's own result for its inputs.

#include <string>

#include "model_metadata.h"
#include "model_runs.h"
#include "sample_models.h"

namespace ostrel_host {

// The sample model in this directory: its name and its tensors are the sample's; else null.
const ostrel_samples::SampleModel* sampleModelOf(const ModelMetadata& model);

// Empty when every output item equals the reference for its input item, bit for bit;
// otherwise how many values differ and the first of them.
std::string checkSampleOutputs(const ostrel_samples::SampleModel& sample, const CallTensors& call);

}  // namespace ostrel_host
