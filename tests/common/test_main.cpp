// The main of the suites that link the library's internals: it sets the processor this process
// stands in for (processor_setting.h) and, because every runner refuses a processor without
// AVX-512 VL and BF16, reports that pair as present while tests run, so the whole road is
// tested on any processor. The kernels keep their own flags; the refusal itself is tested with
// CpuFlagGuard and simulated CPUID words. Every test must leave the process-wide settings as
// it found them (process_settings_check.h), so a suite also passes run whole in one process.

#include <gtest/gtest.h>

#include <exception>
#include <iostream>

#include "common/process_settings_check.h"
#include "common/processor_setting.h"
#include "runner/cpu_features.h"

namespace {

class RunnerProcessorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        saved_ = ostrelrt::cpuHasAvx512VlBf16;
        ostrelrt::cpuHasAvx512VlBf16 = true;
    }
    void TearDown() override { ostrelrt::cpuHasAvx512VlBf16 = saved_; }

private:
    bool saved_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    try {
        const std::string changed = ostrel_test::applyProcessorSetting();
        if (!changed.empty() && !::testing::GTEST_FLAG(list_tests)) std::cout << "[ processor ] " << changed << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    ::testing::AddGlobalTestEnvironment(new RunnerProcessorEnvironment);  // gtest owns it
    ostrel_test::checkProcessSettingsAroundEachTest();
    return RUN_ALL_TESTS();
}
