#pragma once

// The host program behind ostrel_run_model, on its parsed command line: reads the model's
// metadata and input files, creates a model instance, calls it on every road and reports.
// Reports go to `out`; errors, refusals and failed calls or outputs to `err`.

#include <ostream>

#include "arguments.h"

namespace ostrel_host {

// Exit statuses besides 0 (every call succeeded, and matched) and 1 (a call or an output
// failed, or the model could not be read or made) and kProcessorRefusedStatus.
inline constexpr int kUsageError = 2;   // the command line cannot be used with this model
inline constexpr int kRoadSkipped = 3;  // a road named with --call (or every road) does not apply

int runHostProgram(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace ostrel_host
