#pragma once

// Direct runs in the partition-info flow: the host's tensors split along dimension 0 into device
// batches of D items, each batch one call of the run path with one view per tensor and slot
// (slot k of tensor i at position i × D + k). The host's buffers are used in place; an output
// slot past its tensor's last item gets scratch that is dropped after its batch.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/thread_timers.h"
#include "runner/ostrel_runner.h"
#include "runner/tensor.h"

namespace ostrelrt::client {

class DeviceBatches {
public:
    // Bytes of one element of each tensor, in the order of the tensor lists.
    struct ElementSizes {
        std::vector<std::size_t> inputs;
        std::vector<std::size_t> outputs;
    };

    // OstrelRTException when there is no input or no output, a tensor has no dimension, holds
    // no data although it has elements, is too large to address, or has another dimension 0
    // than input 0, or D is 0 or above 2^31 - 1. `sizes` has one entry per tensor.
    DeviceBatches(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, uint32_t deviceBatchSize,
                  const ElementSizes& sizes);
    // Every tensor with elements of `elementSize` bytes.
    DeviceBatches(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, uint32_t deviceBatchSize,
                  std::size_t elementSize);

    // ceil(B / D), B being dimension 0 of input 0.
    uint64_t count() const { return count_; }
    uint32_t deviceBatchSize() const { return deviceBatchSize_; }

    // Item addresses of batch r in view order. An input slot past its tensor's items takes item
    // 0 again; an output slot past them is null (it needs scratch).
    std::vector<void*> inputSlots(uint64_t batch) const;
    std::vector<void*> outputSlots(uint64_t batch) const;

    // Elements of one item (the product of dimensions 1 and up) of each tensor.
    uint64_t inputItemElements(std::size_t i) const { return inputs_[i].itemElements; }
    uint64_t outputItemElements(std::size_t i) const { return outputs_[i].itemElements; }

private:
    struct Batched {
        char* data;
        uint64_t items;  // dimension 0
        uint64_t itemElements;
        std::size_t elementSize;
    };
    static std::vector<Batched> batched(const std::vector<Tensor>& tensors, const char* kind,
                                        const std::vector<std::size_t>& elementSizes);
    std::vector<void*> slots(const std::vector<Batched>& tensors, uint64_t batch, bool repeatFirstItem) const;

    std::vector<Batched> inputs_;
    std::vector<Batched> outputs_;
    uint32_t deviceBatchSize_;
    uint64_t count_ = 0;
};

// runQuantized (input 0 of type "int8") or runFloat on `runner` once per device batch. With
// `timers`, one "QXE Inference" interval of the calling thread spans every batch. An exception
// of a batch passes through; the batches before it have written their outputs.
//
// On the 8-bit path every element is a byte. On the float path each tensor's element is its
// record's type ("int8" 1 byte, "bf16" 2, any other 4); a record whose type is not its
// descriptor's "cpu_dtype", or an "int8" or "bf16" record that the float path would read or
// write as floats, is refused before anything runs.
void runDeviceBatches(OstrelRunner& runner, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                      uint32_t deviceBatchSize, ThreadTimers* timers);

}  // namespace ostrelrt::client
