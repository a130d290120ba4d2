// The end of a runner's device side: the buffer dumps, the subgraph timer file, then the
// members in reverse order (sub-buffers before their parents, the back end after the buffers).

#include <exception>
#include <iostream>

#include "hwrunner/ostrel_hw_runner_impl.h"

namespace ostrelrt {

OstrelHWRunnerImpl::~OstrelHWRunnerImpl() {
    dumpBuffers();
    if (!profiling_ || !subgraphTimer_) return;
    // A destructor must finish the teardown: the failure is reported, not thrown.
    try {
        subgraphTimer_->writeJson(subgraphTimerFileName);
    } catch (const std::exception& e) {
        std::cerr << "WARNING: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "WARNING: the subgraph timer file could not be written" << std::endl;
    }
}

}  // namespace ostrelrt
