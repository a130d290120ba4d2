#pragma once

// The emulated accelerator carrying out one run: a kernel hook when a test set one for the
// kernel's name, otherwise the run's program.

#include <memory>
#include <string>

#include "objects.h"

namespace vexa::detail {

struct run_result {
    kds_cmd_state state = KDS_CMD_STATE_COMPLETED;
    std::string detail;  // why it did not complete
};

run_result execute_run(const std::shared_ptr<run_impl>& run);

}  // namespace vexa::detail
