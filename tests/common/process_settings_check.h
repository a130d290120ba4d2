#pragma once

// Fails every test that leaves a process-wide setting changed behind it: the processor flags,
// the working directory, or one of the library's own environment variables. A suite run whole in
// one process must give each test the settings the process started with.

#include <gtest/gtest.h>

namespace ostrel_test {

// Registers the check with gtest's listeners (after the default printer, so its failure shows
// in the test's own result).
void checkProcessSettingsAroundEachTest();

}  // namespace ostrel_test
