// How the host tells the runtime's refusal of this processor from any other creation failure.

#include "processor_refusal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ostrelrt/ostrelrt.h"

namespace ostrel_host {
namespace {

TEST(ProcessorRefusal, OnlyTheRunnersRefusalCounts) {
    const std::string refusal = "    AVX512 support enabled but CPU does not support AVX512!";
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool refused;
    } cases[] = {
        {"the runner's refusal inside the creation failure",
         std::make_exception_ptr(ostrelrt::OstrelRTException(
             "ERROR during OstrelHWRunner creation: src/OstrelRunner:368: " + refusal, "src/OstrelClient", 1)),
         true},
        {"another creation failure", std::make_exception_ptr(ostrelrt::OstrelRTException("no device", "f", 2)), false},
        {"the same words in another exception type", std::make_exception_ptr(std::runtime_error(refusal)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isProcessorRefusal(c.error), c.refused);
    }
}

}  // namespace
}  // namespace ostrel_host
