#pragma once

// Whether a failure to create a model instance is the runtime refusing this processor: every
// runner requires AVX-512 VL and AVX-512 BF16, and says so in its exception.

#include <exception>

namespace ostrel_host {

// The exit status of a host run that could not start on this processor (the test tools' "skip").
inline constexpr int kProcessorRefusedStatus = 77;

bool isProcessorRefusal(std::exception_ptr error);

// The one line a host prints instead of running.
const char* processorRefusalText();

}  // namespace ostrel_host
