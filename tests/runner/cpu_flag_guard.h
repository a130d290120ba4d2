#pragma once

// Sets a process-wide processor flag for one scope and restores it afterwards, so a test can
// run the plain fallbacks or stand in for an older processor. SavedCpuFlags keeps all of them,
// for code that sets every flag at once (the probe).

#include "runner/cpu_features.h"

namespace ostrel_test {

class CpuFlagGuard {
public:
    CpuFlagGuard(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
    ~CpuFlagGuard() { flag_ = saved_; }
    CpuFlagGuard(const CpuFlagGuard&) = delete;
    CpuFlagGuard& operator=(const CpuFlagGuard&) = delete;

private:
    bool& flag_;
    bool saved_;
};

class SavedCpuFlags {
public:
    SavedCpuFlags()
        : avx_(ostrelrt::cpuHasAvx),
          avx2_(ostrelrt::cpuHasAvx2),
          vbmi2_(ostrelrt::cpuHasAvx512Vbmi2),
          vlBf16_(ostrelrt::cpuHasAvx512VlBf16),
          base_(ostrelrt::cpuHasAvx512Base) {}
    ~SavedCpuFlags() {
        ostrelrt::cpuHasAvx = avx_;
        ostrelrt::cpuHasAvx2 = avx2_;
        ostrelrt::cpuHasAvx512Vbmi2 = vbmi2_;
        ostrelrt::cpuHasAvx512VlBf16 = vlBf16_;
        ostrelrt::cpuHasAvx512Base = base_;
    }
    SavedCpuFlags(const SavedCpuFlags&) = delete;
    SavedCpuFlags& operator=(const SavedCpuFlags&) = delete;

private:
    bool avx_, avx2_, vbmi2_, vlBf16_, base_;
};

}  // namespace ostrel_test
