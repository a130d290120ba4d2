#pragma once

// The runner refuses a processor without AVX-512 VL and BF16 before anything of the runner is
// built, so on such a processor a target would never reach the runner's construction. Every
// kernel has a plain fallback chosen by its own flags; only the runner's requirement is stood in
// for, as the tests do.

#include "runner/cpu_features.h"

namespace ostrel_fuzz {

inline void standInForACapableProcessor() { ostrelrt::cpuHasAvx512VlBf16 = true; }

}  // namespace ostrel_fuzz
