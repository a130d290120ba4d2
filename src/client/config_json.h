#pragma once

// The configuration JSON named by option "config_json" may override a few option keys and
// the host-profiling flag of a model instance.

#include <string>
#include <vector>

#include "ostrelrt/options.h"

namespace ostrelrt::client {

// Amends `options` from its configuration JSON, if it names one: each of `configKeys` that the
// settings object holds with a supported JSON type replaces the option of that name, and
// "host_profile_summary" (else option "tesvik_profiling") sets hostProfiling.
// Throws std::invalid_argument when the file does not open, OstrelRTException when it is not
// JSON, std::bad_any_cast when "config_json" or the "tesvik_profiling" fallback has the wrong type.
void loadConfigJson(Options& options, const std::vector<std::string>& configKeys);

}  // namespace ostrelrt::client
