#pragma once

// One partition's run for the model library's callback: the float or the 8-bit run path,
// chosen from the partition's metadata, over views of the model library's own buffers.

#include <cstdint>
#include <vector>

#include "client/thread_timers.h"
#include "ostrelrt/client.h"
#include "runner/hw_cluster_params.h"
#include "runner/ostrel_runner.h"
#include "runner/run_plans.h"

namespace ostrelrt::client {

enum class PartitionPath { Float, Quantized };

// Float when "cpu_dtype" of input descriptor 0 and of output descriptor 0 are both exactly
// "fp32"; otherwise (a partition without one of them included) the 8-bit path.
PartitionPath choosePartitionPath(const HWClusterParams& params);
// The same, from what the runner read of the metadata when it was built.
PartitionPath choosePartitionPath(const RunPlans& plans);

// The product of the dimensions (1 for rank 0); UINT64_MAX when it does not fit 64 bits, which
// no buffer holds, so such a tensor fails every size check.
uint64_t blobElementCount(const std::vector<uint64_t>& shape);

// Views over the decoded tensors of the callback's blob. On the 8-bit path every input, then
// every output, must hold as many elements as its descriptor's CPU layout (std::runtime_error
// otherwise, before anything runs); tensors beyond the descriptors are left to the run path's
// count check. On the float path the run path checks the sizes. With `timers`, the calling
// thread's timer records "QXE Inference" around the views and the run.
void runPartition(OstrelRunner& runner, const std::vector<ModelArg>& inputs, const std::vector<ModelArg>& outputs,
                  ThreadTimers* timers);

}  // namespace ostrelrt::client
