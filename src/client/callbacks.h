#pragma once

// The bodies of the model library's callbacks, which reach their model instance through the
// model registry by the id the instance gave the model library.

#include <cstdint>
#include <string>

namespace ostrelrt::client {

// Runs `partition` of the instance registered under `modelId` on the model library's blob.
// OstrelRTException when no instance is registered under the id.
void executeRunnerNew(uint64_t modelId, uint32_t partition, void* argBlob);

// One parameter dataset of the model's HDF5 file `file`, in a malloc'd buffer the caller
// frees. OstrelRTException when no instance is registered under the id.
void* loadParam(uint64_t modelId, std::string file, std::string dataset, std::string transform);

// Looks the id up and does nothing else; an unknown id is not an error here.
void executeRunner(uint64_t modelId);

}  // namespace ostrelrt::client
