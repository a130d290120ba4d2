#pragma once

// Sets a process-wide processor flag for one scope and restores it afterwards, so a test can
// run the plain fallbacks or stand in for an older processor.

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

}  // namespace ostrel_test
