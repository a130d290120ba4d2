#pragma once

// One call of a model instance through one of its roads, on buffers sized from the model's
// metadata (and, for the model library's road, from the model library's own output shapes).

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.h"
#include "host_tensors.h"
#include "model_metadata.h"
#include "ostrelrt/ostrelrt.h"

namespace ostrel_host {

struct CallTensors {
    std::vector<HostTensor> inputs;
    std::vector<HostTensor> outputs;
};

// A road that this model cannot take; what() says why.
class RoadNotApplicable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why this model cannot take road `kind` (what the metadata alone tells); empty when it can.
std::string roadRefusal(RunKind kind, const ModelMetadata& model);

// Zero-filled buffers of every tensor of `kind` (RoadNotApplicable where roadRefusal says so):
// - runTensors: partition 0's tensors, dimension 0 times `batch`; every tensor int8 when input
//   0 is int8 (the 8-bit path), else fp32 (the float path), as the runtime reads them;
// - runModelNew: the inputs as the metadata gives them, the outputs as outputShapes() says;
// - runBatched: one fp32 input and one fp32 output, dimension 0 times `batch`.
CallTensors makeCallTensors(ostrelrt::client::ImplBase& instance, const ModelMetadata& model, RunKind kind,
                            uint32_t batch);

// One call; exceptions of the runtime pass through.
void callOnce(ostrelrt::client::ImplBase& instance, RunKind kind, CallTensors& tensors);

// The exception's class, as a host catches it, and its what() text.
std::string describeException(std::exception_ptr error);

}  // namespace ostrel_host
