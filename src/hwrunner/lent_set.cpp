#include "hwrunner/lent_set.h"

#include <algorithm>
#include <cstdint>

#include "hwrunner/ostrel_hw_runner_impl.h"

namespace ostrelrt {
namespace {

// The sub-buffer's host memory, or null where it has none or cannot map it: the call then
// copies as it would without a lent set.
uint8_t* hostMemory(const vexa::bo& sub) noexcept {
    try {
        return static_cast<uint8_t*>(sub.map());
    } catch (...) {
        return nullptr;
    }
}

bool aligned(const void* p, std::size_t alignment) {
    return alignment != 0 && reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

}  // namespace

LentSet::LentSet(OstrelHWRunnerImpl& runner, uint32_t set, std::size_t inputs, std::size_t outputs)
    : runner_(runner), set_(set), inputsTaken_(inputs, 0), outputsTaken_(outputs, 0) {}

void LentSet::reset() {
    std::fill(inputsTaken_.begin(), inputsTaken_.end(), 0);
    std::fill(outputsTaken_.begin(), outputsTaken_.end(), 0);
}

void* LentSet::inputMemory(uint32_t input, uint64_t bytes, std::size_t alignment) {
    if (input >= inputsTaken_.size()) return nullptr;
    const vexa::bo& sub = runner_.inputSubBO_[set_][input];
    const uint64_t offset = runner_.inputOffsets_[input];
    const uint64_t size = sub.size();
    // A tensor that does not fit is written from its view, and that write reports it.
    if (offset > size || bytes > size - offset) return nullptr;
    uint8_t* host = hostMemory(sub);
    // An offset from the metadata may leave the tensor where its elements cannot be stored.
    if (!host || !aligned(host + offset, alignment)) return nullptr;
    inputsTaken_[input] = 1;
    return host + offset;
}

const void* LentSet::outputMemory(uint32_t output, uint64_t bytes, std::size_t alignment) {
    if (output >= outputsTaken_.size()) return nullptr;
    const vexa::bo& sub = runner_.outputSubBO_[set_][output];
    if (bytes > sub.size()) return nullptr;
    const uint8_t* host = hostMemory(sub);
    if (!host || !aligned(host, alignment)) return nullptr;
    outputsTaken_[output] = 1;
    return host;
}

void LentSet::execute(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) {
    runner_.executeMixedOnSet(set_, inputs, outputs, *this);
}

void LentSet::giveBack() noexcept { runner_.bufferSetQueue_.push(set_); }

}  // namespace ostrelrt
