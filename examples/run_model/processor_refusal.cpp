#include "processor_refusal.h"

#include <stdexcept>
#include <string>

#include "ostrelrt/ostrelrt.h"

namespace ostrel_host {

bool isProcessorRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ostrelrt::OstrelRTException& e) {
        // The runner's refusal reaches the host inside the instance's creation failure.
        return std::string(e.what()).find("AVX512 support enabled but CPU does not support AVX512!") !=
               std::string::npos;
    } catch (...) {
        return false;
    }
}

const char* processorRefusalText() {
    return "this processor lacks AVX-512 VL and AVX-512 BF16, which the runtime requires; nothing was run";
}

}  // namespace ostrel_host
