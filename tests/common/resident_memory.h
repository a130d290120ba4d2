#pragma once

// How much memory this process holds resident, for tests that code leaves host memory
// untouched. getrusage's ru_maxrss is no use for that: it is the peak of the whole process, so
// once an earlier test of the same process peaked higher, nothing later shows in it.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ostrel_test {

// KiB resident now: what a live buffer costs shows here while it is alive.
inline long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long sizePages = 0, residentPages = -1;
    statm >> sizePages >> residentPages;
    return residentPages < 0 ? -1 : residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The kernel's high-water mark of resident memory (VmHWM), KiB; -1 when it cannot be read.
inline long residentHighWaterKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long kib = -1;
        fields >> kib;
        return kib;
    }
    return -1;
}

// The highest resident memory from its making on, above what was resident then: memory that a
// call touched and gave back before returning shows too. It resets the high-water mark (writing
// "5" to /proc/self/clear_refs), so an earlier peak of the process cannot hide a later one;
// where the kernel does not reset it, supported() is false and the figure means nothing.
class ResidentPeak {
public:
    ResidentPeak() {
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
            clear.flush();
            if (!clear) return;
        }
        start_ = residentHighWaterKiB();
        const long now = residentKiB();
        // After a reset the mark is what is resident (the kernel's counters lag by a few pages
        // per processor); one left higher was not reset.
        supported_ = start_ >= 0 && now >= 0 && start_ <= now + kToleranceKiB;
    }

    bool supported() const { return supported_; }

    // KiB above the start at the highest point since.
    long riseKiB() const { return residentHighWaterKiB() - start_; }

private:
    static constexpr long kToleranceKiB = 8 * 1024;
    long start_ = -1;
    bool supported_ = false;
};

}  // namespace ostrel_test
