#include "hwrunner/spill_owners.h"

namespace ostrelrt {

std::vector<std::size_t> spillBufferOwners(const HWClusterParams& params, std::size_t slots) {
    const bool metadataSizes = params.spillSize(0) != 0;
    const std::vector<uint64_t>& offsets = params.spillOffsets();
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < params.numSpills() && owners.size() < slots; ++i) {
        // The first layer has no earlier buffer to share.
        if (owners.empty() || !(offsets[i] != 0 && metadataSizes)) owners.push_back(i);
    }
    return owners;
}

}  // namespace ostrelrt
