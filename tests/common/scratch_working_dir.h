#pragma once

// A scratch directory that is the process's working directory for one test, for tests whose
// runs leave the runtime's records (profiling summaries, timer file, buffer dumps) there.
// Back in the previous directory and removed with everything in it when the test ends.

#include <filesystem>
#include <system_error>

#include "common/temp_dir.h"

namespace ostrel_test {

class ScratchWorkingDirectory {
public:
    ScratchWorkingDirectory() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    ~ScratchWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
    ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;  // declared first: removed after the process has left it
    std::filesystem::path previous_;
};

}  // namespace ostrel_test
