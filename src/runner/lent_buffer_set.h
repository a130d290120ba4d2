#pragma once

// A buffer set that a derived runner lends one runFloat call, so that the call stages its
// inputs straight into the set's input memory and converts its outputs from where the device
// left them, instead of handing copies through staging of its own to executeMixed. The set is
// the call's alone until the loan ends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runner/tensor_views.h"

namespace ostrelrt {

class LentBufferSet {
public:
    // Host memory, aligned to `alignment`, for input `input`'s staged tensor of `bytes`, or null
    // when the set cannot hold it there: that input is then staged by the call and written from
    // its view.
    virtual void* inputMemory(uint32_t input, uint64_t bytes, std::size_t alignment) = 0;
    // Host memory, aligned to `alignment`, where the device leaves `bytes` of output `output`,
    // valid after execute(); or null: that output is then read into its view.
    virtual const void* outputMemory(uint32_t output, uint64_t bytes, std::size_t alignment) = 0;
    // executeMixed on this set: the inputs whose memory was taken are only synchronised, the
    // outputs whose memory was taken are only synchronised back; the rest as executeMixed.
    virtual void execute(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) = 0;

protected:
    ~LentBufferSet() = default;

private:
    friend class BufferSetLoan;
    virtual void giveBack() noexcept = 0;
};

// Holds a lent set for one call and gives it back on every way out; empty when nothing was lent.
class BufferSetLoan {
public:
    BufferSetLoan() = default;
    explicit BufferSetLoan(LentBufferSet* set) : set_(set) {}
    BufferSetLoan(BufferSetLoan&& other) noexcept : set_(other.set_) { other.set_ = nullptr; }
    BufferSetLoan& operator=(BufferSetLoan&&) = delete;
    BufferSetLoan(const BufferSetLoan&) = delete;
    BufferSetLoan& operator=(const BufferSetLoan&) = delete;
    ~BufferSetLoan() {
        if (set_) set_->giveBack();
    }

    explicit operator bool() const { return set_ != nullptr; }
    LentBufferSet* operator->() const { return set_; }

private:
    LentBufferSet* set_ = nullptr;
};

}  // namespace ostrelrt
