#pragma once

// The device-side objects of one device configuration container, shared by every runner of
// that container for the life of the process.

#include <vexa/vexa.h>

#include <cstdint>
#include <map>
#include <string>

namespace ostrelrt {

class DeviceContext {
public:
    // Opens device 0, loads and registers the container at `vexbinPath`, creates the hardware
    // context on its uuid with `qos` and opens the kernel `kernelName`. Runtime failures pass
    // through.
    DeviceContext(const std::string& vexbinPath, const std::string& kernelName,
                  const std::map<std::string, uint32_t>& qos);

    vexa::device device;
    vexa::vexbin vexbin;
    std::map<std::string, uint32_t> qos;
    vexa::hw_context hwContext;
    vexa::kernel kernel;
};

// The context of the container at `vexbinPath`, created on the first request for its uuid; later
// requests for the same uuid get the same context whatever their kernel name and QoS. Never
// null: failures throw and leave nothing cached. The contexts live until the process ends.
// Not safe against concurrent calls.
DeviceContext* getDeviceContext(const std::string& vexbinPath, const std::string& kernelName,
                                const std::map<std::string, uint32_t>& qos);

}  // namespace ostrelrt
