#include "common/processor_setting.h"

#include <cstdlib>
#include <stdexcept>

#include "runner/cpu_features.h"

namespace ostrel_test {

namespace {

std::string applyOverride() {
    const char* value = std::getenv("OSTREL_TEST_CPU");
    const std::string setting = value ? value : "";
    if (setting.empty() || setting == "native") return "";
    if (setting != "no-avx512" && setting != "plain")
        throw std::invalid_argument("OSTREL_TEST_CPU must be native, no-avx512 or plain, not '" + setting + "'");
    ostrelrt::cpuHasAvx512Base = false;
    ostrelrt::cpuHasAvx512Vbmi2 = false;
    ostrelrt::cpuHasAvx512VlBf16 = false;
    if (setting == "plain") ostrelrt::cpuHasAvx = ostrelrt::cpuHasAvx2 = false;
    return "processor as " + setting;
}

}  // namespace

std::string applyProcessorSetting() {
    std::string changed = applyOverride();
#ifdef OSTREL_SIMD_EMULATION
    // The kernels under avx512/ read these flags, and this build compiles them through SIMDe;
    // AVX stays as detected because the AVX-only kernels run natively. The native AVX2 kernels
    // are chosen only where AVX-512 is off, which the tests' flag modes check on the processor.
    ostrelrt::cpuHasAvx2 = true;
    ostrelrt::cpuHasAvx512Vbmi2 = true;
    ostrelrt::cpuHasAvx512Base = true;
    changed += std::string(changed.empty() ? "" : ", ") + "AVX-512 kernels emulated";
#endif
    return changed;
}

}  // namespace ostrel_test
