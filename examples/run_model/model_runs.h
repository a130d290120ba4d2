#pragma once

// One run of a model instance through one of its roads, checked against the host's reference.

#include <cstdint>
#include <exception>
#include <string>

#include "arguments.h"
#include "ostrelrt/ostrelrt.h"
#include "sample_models.h"

namespace ostrel_host {

struct RunReport {
    bool ok = false;
    bool skipped = false;  // the road does not apply to this model
    std::string text;      // one line: what ran, the output's first values and checksum, the verdict
};

// Fills the inputs with the pattern of `seed`, runs `kind` on `instance` and compares every
// output value with the reference. Exceptions of the runtime become failed reports.
RunReport runAndCheck(ostrelrt::client::ImplBase& instance, const ostrel_samples::SampleModel& model, RunKind kind,
                      uint32_t batch, uint32_t seed);

// The exception's class, as a host catches it, and its what() text.
std::string describeException(std::exception_ptr error);

}  // namespace ostrel_host
