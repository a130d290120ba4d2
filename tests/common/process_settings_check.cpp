#include "common/process_settings_check.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/cpu_features.h"

namespace ostrel_test {

namespace {

const char* const kVariables[] = {"VEXA_ELF_FLOW", "DUMP_L3_BUFFERS", "QEMU_TEST", "ENABLE_ML_DEBUG"};

struct ProcessSettings {
    std::vector<bool> flags;
    std::string directory;
    std::vector<std::optional<std::string>> variables;

    static ProcessSettings now() {
        ProcessSettings s;
        s.flags = {ostrelrt::cpuHasAvx, ostrelrt::cpuHasAvx2, ostrelrt::cpuHasAvx512Vbmi2, ostrelrt::cpuHasAvx512VlBf16,
                   ostrelrt::cpuHasAvx512Base};
        std::error_code ignored;
        s.directory = std::filesystem::current_path(ignored).string();
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            s.variables.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        return s;
    }

    // What differs from `before`, empty when nothing does.
    std::string changesSince(const ProcessSettings& before) const {
        std::string what;
        if (flags != before.flags) what += " the processor flags;";
        if (directory != before.directory) what += " the working directory (" + directory + ");";
        for (std::size_t i = 0; i < variables.size(); ++i)
            if (variables[i] != before.variables[i]) what += std::string(" ") + kVariables[i] + ";";
        return what;
    }
};

class SettingsCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { before_ = ProcessSettings::now(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const std::string changed = ProcessSettings::now().changesSince(before_);
        if (!changed.empty()) ADD_FAILURE() << "the test left changed behind it:" << changed;
    }

private:
    ProcessSettings before_;
};

}  // namespace

void checkProcessSettingsAroundEachTest() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SettingsCheck);  // gtest owns it
}

}  // namespace ostrel_test
