#pragma once

// The quality-of-service map a runner hands to its device context.

#include <cstdint>
#include <map>
#include <string>

#include "common/option_keys.h"

namespace ostrelrt {

// "priority" from the option's text ("realtime" 256, "high" 384, "normal" 512, "low" 640; absent
// 512; any other text: no entry) and the six numbers with their defaults (gops 1, fps 1,
// latency 2000, dma_bandwidth 2000, frame_execution_time 2000, egops 1). An option of the wrong
// type throws std::bad_any_cast.
std::map<std::string, uint32_t> qualityOfService(const options::OptionMap& options);

}  // namespace ostrelrt
