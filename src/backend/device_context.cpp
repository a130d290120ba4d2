/*
 * Keeps one set of opened device objects per container uuid and hands it to later callers.
 * getDeviceContext loads the container to learn its uuid, searches a process-wide map and builds a
 * DeviceContext only on a miss.
 */
#include "backend/device_context.h"

#include <cstring>
#include <memory>

namespace ostrelrt {
namespace {

// Supplies the strict ordering std::map needs by comparing raw bytes; the order has no other
// meaning.
struct UuidBytesLess {
    bool operator()(const vexa::uuid& a, const vexa::uuid& b) const {
        return std::memcmp(a.bytes().data(), b.bytes().data(), a.bytes().size()) < 0;
    }
};

using DeviceContextCache = std::map<vexa::uuid, DeviceContext*, UuidBytesLess>;

// Registration comes before the hardware context, which needs the uuid registered.
vexa::hw_context openHardwareContext(vexa::device& device, const vexa::vexbin& vexbin,
                                     const std::map<std::string, uint32_t>& qos) {
    device.register_vexbin(vexbin);
    return vexa::hw_context(device, vexbin.get_uuid(), qos);
}

}  // namespace

// Members initialize in the header's declaration order, so device, vexbin and the qos copy exist
// before openHardwareContext uses them, and kernel comes last because it needs hwContext.
DeviceContext::DeviceContext(const std::string& vexbinPath, const std::string& kernelName,
                             const std::map<std::string, uint32_t>& qos)
    : device(0u),
      vexbin(vexbinPath),
      qos(qos),
      hwContext(openHardwareContext(device, vexbin, this->qos)),
      kernel(hwContext, kernelName) {}

DeviceContext* getDeviceContext(const std::string& vexbinPath, const std::string& kernelName,
                                const std::map<std::string, uint32_t>& qos) {
    // Never deleted: runners torn down by static destructors at exit may still use contexts.
    static DeviceContextCache* const cache = new DeviceContextCache();
    // A miss loads the container twice: here for the uuid, then in the constructor.
    const vexa::uuid uuid = vexa::vexbin(vexbinPath).get_uuid();
    if (auto it = cache->find(uuid); it != cache->end()) return it->second;
    auto context = std::make_unique<DeviceContext>(vexbinPath, kernelName, qos);
    // Ownership is released only after the insertion, so a throwing emplace still destroys the new
    // context.
    cache->emplace(uuid, context.get());
    return context.release();
}

}  // namespace ostrelrt
