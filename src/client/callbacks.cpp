#include "client/callbacks.h"

#include "client/model_registry.h"
#include "client/private_impl.h"
#include "common/throw.h"

namespace ostrelrt::client {

void executeRunnerNew(uint64_t modelId, uint32_t partition, void* argBlob) {
    registeredInstance(modelId).executeRunnerNew(partition, argBlob);
}

void* loadParam(uint64_t modelId, std::string, std::string, std::string) {
    registeredInstance(modelId);
    OSTREL_THROW(__LINE__, "ERROR: loadParam is not available yet");
}

void executeRunner(uint64_t modelId) { findRegisteredInstance(modelId); }

}  // namespace ostrelrt::client
