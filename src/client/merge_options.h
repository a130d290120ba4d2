#pragma once

#include "ostrelrt/options.h"

namespace ostrelrt::client {

// Copies the host's options into the instance's: the strings, the flags and `reserved`, and
// every option-map entry (adding or replacing; keys only `target` holds stay). The version
// fields keep the instance's own values.
void mergeOptions(Options& target, const Options& source);

}  // namespace ostrelrt::client
