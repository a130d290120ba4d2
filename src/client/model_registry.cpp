/*
 * Keeps one lazily created map from id to instance behind a single global pointer. Lookups go
 * through modelRegistry, which creates the map on demand, while removal frees it once the last
 * entry is gone. RegistryClaim builds on both to undo an insertion unless it was kept.
 */
#include "client/model_registry.h"

#include <string>

#include "common/throw.h"

namespace ostrelrt::client {
namespace {
ModelRegistry* g_registry = nullptr;

void freeWhenEmpty() {
    if (g_registry && g_registry->empty()) modelRegistry(true);
}
}  // namespace

ModelRegistry* modelRegistry(bool destroy) {
    if (destroy) {
        delete g_registry;
        g_registry = nullptr;
        return nullptr;
    }
    if (!g_registry) g_registry = new ModelRegistry;
    return g_registry;
}

const ModelRegistry* existingModelRegistry() { return g_registry; }

PrivateImpl* findRegisteredInstance(uint64_t modelId) {
    const ModelRegistry& registry = *modelRegistry(false);
    auto it = registry.find(modelId);
    return it == registry.end() ? nullptr : it->second;
}

PrivateImpl& registeredInstance(uint64_t modelId) {
    PrivateImpl* instance = findRegisteredInstance(modelId);
    if (!instance)
        OSTREL_THROW(__LINE__, "ERROR: no model instance is registered under model id " + std::to_string(modelId));
    return *instance;
}

void unregisterInstance(uint64_t modelId, const PrivateImpl* instance) {
    if (!g_registry) return;
    auto it = g_registry->find(modelId);
    // An entry since taken over by another instance under the same id is left alone.
    if (it != g_registry->end() && it->second == instance) g_registry->erase(it);
    freeWhenEmpty();
}

// The previous holder must be looked up before the body overwrites the entry, or there would be
// nothing to put back.
RegistryClaim::RegistryClaim(uint64_t modelId, PrivateImpl* instance)
    : modelId_(modelId), instance_(instance), replaced_(findRegisteredInstance(modelId)) {
    (*modelRegistry(false))[modelId] = instance;
}

RegistryClaim::~RegistryClaim() {
    if (kept_) return;
    // The old instance returns only while the entry is still this claim's own; otherwise
    // unregisterInstance decides whether anything is erased.
    if (replaced_ && findRegisteredInstance(modelId_) == instance_) {
        (*g_registry)[modelId_] = replaced_;
    } else {
        unregisterInstance(modelId_, instance_);
    }
}

}  // namespace ostrelrt::client
