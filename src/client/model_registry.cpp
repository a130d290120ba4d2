#include "client/model_registry.h"

#include <mutex>
#include <string>

#include "common/throw.h"

namespace ostrelrt::client {
namespace {
ModelRegistry* g_registry = nullptr;
// Guards g_registry and the map: a host may create or destroy one instance while the model
// library calls back for another.
std::mutex g_registryMutex;

// The helpers below expect g_registryMutex held.
ModelRegistry& registryLocked() {
    if (!g_registry) g_registry = new ModelRegistry;
    return *g_registry;
}

void destroyLocked() {
    delete g_registry;
    g_registry = nullptr;
}

PrivateImpl* findLocked(uint64_t modelId) {
    const ModelRegistry& registry = registryLocked();
    auto it = registry.find(modelId);
    return it == registry.end() ? nullptr : it->second;
}

void unregisterLocked(uint64_t modelId, const PrivateImpl* instance) {
    if (!g_registry) return;
    auto it = g_registry->find(modelId);
    if (it != g_registry->end() && it->second == instance) g_registry->erase(it);
    if (g_registry->empty()) destroyLocked();
}
}  // namespace

ModelRegistry* modelRegistry(bool destroy) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (destroy) {
        destroyLocked();
        return nullptr;
    }
    return &registryLocked();
}

const ModelRegistry* existingModelRegistry() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return g_registry;
}

PrivateImpl* findRegisteredInstance(uint64_t modelId) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return findLocked(modelId);
}

PrivateImpl& registeredInstance(uint64_t modelId) {
    PrivateImpl* instance = findRegisteredInstance(modelId);
    if (!instance)
        OSTREL_THROW(__LINE__, "ERROR: no model instance is registered under model id " + std::to_string(modelId));
    return *instance;
}

void unregisterInstance(uint64_t modelId, const PrivateImpl* instance) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    unregisterLocked(modelId, instance);
}

RegistryClaim::RegistryClaim(uint64_t modelId, PrivateImpl* instance) : modelId_(modelId), instance_(instance) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    replaced_ = findLocked(modelId);
    registryLocked()[modelId] = instance;
}

RegistryClaim::~RegistryClaim() {
    if (kept_) return;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (replaced_ && findLocked(modelId_) == instance_) {
        registryLocked()[modelId_] = replaced_;
    } else {
        unregisterLocked(modelId_, instance_);
    }
}

}  // namespace ostrelrt::client
