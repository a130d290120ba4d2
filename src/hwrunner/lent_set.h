#pragma once

// One buffer set of a hardware runner as lent to a runFloat call: the host memory of its input
// and output sub-buffers, and executeMixed on it. Made once per set when the runner is built;
// lent to one call at a time through the runner's buffer-set queue.

#include <cstdint>
#include <vector>

#include "runner/lent_buffer_set.h"

namespace ostrelrt {

class OstrelHWRunnerImpl;

class LentSet final : public LentBufferSet {
public:
    LentSet(OstrelHWRunnerImpl& runner, uint32_t set, std::size_t inputs, std::size_t outputs);

    // Forgets what the previous call took.
    void reset();
    bool inputTaken(uint32_t input) const { return inputsTaken_[input] != 0; }
    bool outputTaken(uint32_t output) const { return outputsTaken_[output] != 0; }

    void* inputMemory(uint32_t input, uint64_t bytes, std::size_t alignment) override;
    const void* outputMemory(uint32_t output, uint64_t bytes, std::size_t alignment) override;
    void execute(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) override;

private:
    void giveBack() noexcept override;

    OstrelHWRunnerImpl& runner_;
    uint32_t set_;
    std::vector<char> inputsTaken_;
    std::vector<char> outputsTaken_;
};

}  // namespace ostrelrt
