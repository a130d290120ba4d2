#pragma once

// The emulated accelerator's device context for the back-end targets, opened once per process.

#include <filesystem>

#include "backend/device_context.h"
#include "fuzz_support.h"

namespace ostrel_fuzz {

inline ostrelrt::DeviceContext* deviceContext() {
    // The context keeps the container's bytes; the file may go with the next input's scratch.
    static ostrelrt::DeviceContext* const context = [] {
        const std::filesystem::path container = freshScratch() / "ctrl_pkts.vexbin";
        writeFile(container, "fuzz container");
        return ostrelrt::getDeviceContext(container.string(), "KPX", {{"priority", 512}});
    }();
    return context;
}

}  // namespace ostrel_fuzz
