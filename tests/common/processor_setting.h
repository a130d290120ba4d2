#pragma once

// The processor a test process stands in for, decided once before any test runs:
//  - OSTREL_TEST_CPU=no-avx512 clears the detected AVX-512 flags, so a machine with AVX-512 runs
//    the suites as a processor with AVX2 only would (=plain also clears AVX and AVX2);
//  - a build with OSTREL_SIMD_EMULATION reports the emulated AVX-512 kernels' features as
//    present, whatever the processor has, so their vector paths run everywhere.

#include <string>

namespace ostrel_test {

// Applies the setting to the process-wide flags. Returns a description of what was changed
// (empty when the flags are the detected ones), or throws std::invalid_argument for an
// unknown OSTREL_TEST_CPU value.
std::string applyProcessorSetting();

}  // namespace ostrel_test
