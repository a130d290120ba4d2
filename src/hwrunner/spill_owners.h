#pragma once

// Which spill layers own a spill buffer. A layer at a non-zero offset of buffers the metadata
// sizes lies in the buffer before it, so buffer k is not layer k's once layers share buffers.

#include <cstddef>
#include <vector>

#include "runner/hw_cluster_params.h"

namespace ostrelrt {

// Element k is the index of the spill layer that owns spill buffer k, for at most `slots`
// buffers: the first layer, then every layer that is not at a non-zero offset while the first
// layer has a metadata size.
std::vector<std::size_t> spillBufferOwners(const HWClusterParams& params, std::size_t slots);

}  // namespace ostrelrt
