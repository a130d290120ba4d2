#pragma once

// A scratch directory that is the process's working directory for one test, for tests whose
// runs leave the runtime's records (profiling summaries, timer file, buffer dumps) there.
// Back in the previous directory and removed with everything in it when the test ends.

#include <filesystem>

#include "common/current_directory.h"
#include "common/temp_dir.h"

namespace ostrel_test {

class ScratchWorkingDirectory {
public:
    ScratchWorkingDirectory() : inside_(dir_.path()) {}
    ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
    ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;  // declared first: removed after the process has left it
    CurrentDirectory inside_;
};

}  // namespace ostrel_test
