#pragma once

// The back end of the "zr2" generation: no control packets, and kernel arguments that start at
// position 0 (weights 0, input 1, output 2, spill 3) without an operation code or instruction
// stream. Shares everything else with vardo_ai_vexa and adds no members. In the transaction
// flow its whole-model binding only records positions and binds nothing, so a runner refuses
// that combination; the per-run bindings bind the buffers.

#include <string>
#include <vector>

#include "backend/vardo_ai_vexa.h"

namespace ostrelrt {

class tork_vexa : public vardo_ai_vexa {
public:
    tork_vexa(const std::vector<std::string>& transactionPaths, const int& numSets, DeviceContext* context,
              const std::vector<std::string>& externalBufferPaths);
    ~tork_vexa() override;

    void bind_model_args(std::vector<std::map<std::string, uint64_t>>& addressMaps,
                         std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo& weights,
                         std::vector<vexa::bo>& inputs, std::vector<vexa::bo>& outputs,
                         std::vector<vexa::bo>& spills) override;
    void bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                       int set) override;
};

}  // namespace ostrelrt
