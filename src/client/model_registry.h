#pragma once

// The process-wide map from model id to live model instance, through which the model
// library's callbacks find their instance. It exists only while an instance does. One mutex
// guards every lookup and change, so instances may come and go while others serve callbacks;
// the pointer that modelRegistry() returns is for single-threaded use (tests) only.

#include <cstdint>
#include <map>

namespace ostrelrt::client {

class PrivateImpl;

using ModelRegistry = std::map<uint64_t, PrivateImpl*>;

// destroy false: the registry, created when there is none. destroy true: frees it (if any)
// and returns null.
ModelRegistry* modelRegistry(bool destroy);

// The registry if one exists; never creates it.
const ModelRegistry* existingModelRegistry();

// The instance registered under `modelId`, or null; never inserts.
PrivateImpl* findRegisteredInstance(uint64_t modelId);

// The same, but an id without an instance throws OstrelRTException naming the id.
PrivateImpl& registeredInstance(uint64_t modelId);

// Erases the entry of `modelId` only when it holds `instance`, so that ending one of two
// instances with the same id leaves the other reachable; frees the registry once it is empty.
void unregisterInstance(uint64_t modelId, const PrivateImpl* instance);

// An instance's entry during its construction: inserting it replaces any instance held under
// the same id. Unless kept, the destructor puts the replaced instance back (or erases the
// entry), so a failed construction leaves nothing that points at freed memory.
class RegistryClaim {
public:
    RegistryClaim(uint64_t modelId, PrivateImpl* instance);
    ~RegistryClaim();
    RegistryClaim(const RegistryClaim&) = delete;
    RegistryClaim& operator=(const RegistryClaim&) = delete;

    // The construction succeeded: the entry stays.
    void keep() noexcept { kept_ = true; }

private:
    uint64_t modelId_;
    PrivateImpl* instance_;
    PrivateImpl* replaced_ = nullptr;
    bool kept_ = false;
};

}  // namespace ostrelrt::client
