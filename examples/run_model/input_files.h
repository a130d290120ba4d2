#pragma once

// What the command line names files for, checked against the model's metadata before any
// model instance is made: an input file holds one item of its tensor (the metadata's
// "cpu_shape" and "cpu_dtype", as the host prints them), whatever batch a road runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arguments.h"
#include "host_tensors.h"
#include "model_metadata.h"

namespace ostrel_host {

// "1 input", "2 inputs".
std::string countText(std::size_t count, const std::string& noun);

// One item of each input that --input names, read from its file; ArgumentError for an index
// the model does not have, a file that cannot be read or one of another size.
std::map<uint32_t, HostTensor> readInputFiles(const Arguments& args, const ModelMetadata& model);

// ArgumentError for an --output index that one of `roads` does not give back.
void checkOutputIndices(const Arguments& args, const ModelMetadata& model, const std::vector<RunKind>& roads);

}  // namespace ostrel_host
