/*
 * Turns the id a callback carries into a registered instance and passes the call on, either to
 * that instance's partition runner or to the parameter loader with its model directory.
 */
#include "client/callbacks.h"

#include <utility>

#include "client/model_registry.h"
#include "client/param_loader.h"
#include "client/private_impl.h"

namespace ostrelrt::client {

void executeRunnerNew(uint64_t modelId, uint32_t partition, void* argBlob) {
    registeredInstance(modelId).executeRunnerNew(partition, argBlob);
}

void* loadParam(uint64_t modelId, std::string file, std::string dataset, std::string transform) {
    // An unknown id fails here, before any file is touched.
    const std::string modelDir = registeredInstance(modelId).options().modelDir;
    return loadParamFromDir(modelDir, std::move(file), std::move(dataset), std::move(transform));
}

void executeRunner(uint64_t modelId) { findRegisteredInstance(modelId); }

}  // namespace ostrelrt::client
