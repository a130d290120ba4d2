#include "common/throw.h"
#include "runner/ostrel_runner.h"

// Placeholders until the run paths land; each refuses the run.

namespace ostrelrt {

void OstrelRunner::runWithOps(std::vector<Tensor>&, std::vector<Tensor>&, const std::vector<TensorArg>&) {
    OSTREL_THROW(__LINE__, "runWithOps: not available");
}

void OstrelRunner::runQuantized(const std::vector<Int8View>&, const std::vector<Int8View>&) {
    OSTREL_THROW(__LINE__, "runQuantized: not available");
}

void OstrelRunner::runFloat(const std::vector<FloatView>&, const std::vector<FloatView>&) {
    OSTREL_THROW(__LINE__, "runFloat: not available");
}

}  // namespace ostrelrt
