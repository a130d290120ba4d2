#include "client/device_batches.h"

#include <array>
#include <limits>
#include <string>
#include <type_traits>

#include "common/throw.h"
#include "runner/aligned_allocator.h"
#include "runner/run_plans.h"
#include "runner/tensor_views.h"

namespace ostrelrt::client {

namespace {
constexpr uint32_t kLargestDeviceBatch = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

[[noreturn]] void refuse(const std::string& message) { OSTREL_THROW(__LINE__, "ERROR: runTensors " + message); }

std::string tensorName(const char* kind, std::size_t i) { return std::string(kind) + " " + std::to_string(i); }
}  // namespace

DeviceBatches::DeviceBatches(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                             uint32_t deviceBatchSize, const ElementSizes& sizes)
    : deviceBatchSize_(deviceBatchSize) {
    if (inputs.empty() || outputs.empty()) refuse("needs at least one input and one output");
    if (deviceBatchSize == 0 || deviceBatchSize > kLargestDeviceBatch)
        refuse("cannot split into device batches of " + std::to_string(deviceBatchSize) +
               " items (\"device_batch_size\" must be 1 to " + std::to_string(kLargestDeviceBatch) + ")");
    inputs_ = batched(inputs, "input", sizes.inputs);
    outputs_ = batched(outputs, "output", sizes.outputs);
    // Every slot of a batch views the same item of every tensor, so each has input 0's items.
    const uint64_t items = inputs_[0].items;
    const auto sameItems = [&](const std::vector<Batched>& tensors, const char* kind) {
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i].items != items)
                refuse(tensorName(kind, i) + " has " + std::to_string(tensors[i].items) +
                       " items in dimension 0, input 0 has " + std::to_string(items));
        }
    };
    sameItems(inputs_, "input");
    sameItems(outputs_, "output");
    count_ = items / deviceBatchSize + (items % deviceBatchSize != 0 ? 1 : 0);
}

DeviceBatches::DeviceBatches(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                             uint32_t deviceBatchSize, std::size_t elementSize)
    : DeviceBatches(inputs, outputs, deviceBatchSize,
                    ElementSizes{std::vector<std::size_t>(inputs.size(), elementSize),
                                 std::vector<std::size_t>(outputs.size(), elementSize)}) {}

std::vector<DeviceBatches::Batched> DeviceBatches::batched(const std::vector<Tensor>& tensors, const char* kind,
                                                           const std::vector<std::size_t>& elementSizes) {
    std::vector<Batched> result;
    result.reserve(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        if (t.shape.empty()) refuse(tensorName(kind, i) + " has no batch dimension");
        // The host's dimensions, read back as the unsigned values it gave.
        const std::size_t elementSize = elementSizes.at(i);
        uint64_t bytes = elementSize;
        uint64_t itemElements = 1;
        for (std::size_t d = 0; d < t.shape.size(); ++d) {
            const auto extent = static_cast<uint64_t>(t.shape[d]);
            if (extent != 0 && bytes > std::numeric_limits<uintptr_t>::max() / extent)
                refuse(tensorName(kind, i) + " is too large to address");
            bytes *= extent;
            if (d > 0) itemElements *= extent;
        }
        if (bytes != 0 && !t.data) refuse(tensorName(kind, i) + " has no data");
        result.push_back({static_cast<char*>(t.data), static_cast<uint64_t>(t.shape[0]), itemElements, elementSize});
    }
    return result;
}

std::vector<void*> DeviceBatches::slots(const std::vector<Batched>& tensors, uint64_t batch,
                                        bool repeatFirstItem) const {
    std::vector<void*> result;
    result.reserve(tensors.size() * deviceBatchSize_);
    for (const Batched& t : tensors) {
        const uint64_t itemBytes = t.itemElements * t.elementSize;
        for (uint32_t k = 0; k < deviceBatchSize_; ++k) {
            const uint64_t item = batch * deviceBatchSize_ + k;
            if (item < t.items)
                result.push_back(t.data + item * itemBytes);
            else
                result.push_back(repeatFirstItem ? t.data : nullptr);
        }
    }
    return result;
}

std::vector<void*> DeviceBatches::inputSlots(uint64_t batch) const { return slots(inputs_, batch, true); }
std::vector<void*> DeviceBatches::outputSlots(uint64_t batch) const { return slots(outputs_, batch, false); }

namespace {
template <class T>
TensorView<T> itemView(void* data, uint64_t elements) {
    return makeView(static_cast<T*>(data), std::array<std::size_t, 1>{static_cast<std::size_t>(elements)});
}

template <class T>
void runBatches(OstrelRunner& runner, const DeviceBatches& batches, ThreadTimers* timers) {
    const uint32_t d = batches.deviceBatchSize();
    // Kept across batches: a call allocates its view lists once, however many batches it has.
    std::vector<TensorView<T>> in;
    std::vector<TensorView<T>> out;
    std::vector<std::vector<T, AlignedAllocator<T>>> scratch;
    for (uint64_t r = 0; r < batches.count(); ++r) {
        in.clear();
        out.clear();
        scratch.clear();  // the previous batch's scratch goes with it
        const std::vector<void*> inSlots = batches.inputSlots(r);
        const std::vector<void*> outSlots = batches.outputSlots(r);
        in.reserve(inSlots.size());
        out.reserve(outSlots.size());
        for (std::size_t s = 0; s < inSlots.size(); ++s)
            in.push_back(itemView<T>(inSlots[s], batches.inputItemElements(s / d)));
        for (std::size_t s = 0; s < outSlots.size(); ++s) {
            const uint64_t elements = batches.outputItemElements(s / d);
            void* slot = outSlots[s];
            // Each scratch item's buffer stays where it is when the list grows.
            if (!slot) slot = scratch.emplace_back(static_cast<std::size_t>(elements)).data();
            out.push_back(itemView<T>(slot, elements));
        }
        if (timers) timers->start("QXE Inference");
        if constexpr (std::is_same_v<T, int8_t>)
            runner.runQuantized(in, out);
        else
            runner.runFloat(in, out);
    }
    if (timers) timers->stop();
}

std::size_t elementSizeOf(const std::string& type) { return type == "int8" ? 1 : type == "bf16" ? 2 : 4; }

// The float path's element of each tensor, from its record, checked against the descriptors of
// its slots (slot k of tensor i is descriptor i × D + k; a count that does not match is the run
// path's to refuse).
std::vector<std::size_t> floatPathSizes(const RunPlans& plans, const std::vector<Tensor>& tensors,
                                        uint32_t deviceBatchSize, bool inputs) {
    const char* kind = inputs ? "input" : "output";
    const std::vector<TensorFacts>& facts = inputs ? plans.inputFacts : plans.outputFacts;
    const uint64_t descriptors = facts.size();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const std::string& type = tensors[i].dtype;
        sizes.push_back(elementSizeOf(type));
        for (uint64_t slot = uint64_t{i} * deviceBatchSize, k = 0; k < deviceBatchSize && slot < descriptors;
             ++k, ++slot) {
            const std::string& cpu = facts[slot].cpuDtype;
            const std::string& hw = facts[slot].hwDtype;
            if (elementSizeOf(cpu) != sizes.back())
                refuse(tensorName(kind, i) + " of type " + type + " does not match its cpu_dtype " + cpu);
            // The float path reads bytes only of "int8" hardware inputs, and writes the caller's
            // own type only where the hardware has it too; everything else is floats.
            const bool narrowFits = inputs ? hw == "int8" : hw == cpu;
            if (sizes.back() < 4 && !narrowFits)
                refuse(tensorName(kind, i) + " of type " + type + " cannot take the float path with hw_dtype " + hw);
        }
    }
    return sizes;
}

}  // namespace

void runDeviceBatches(OstrelRunner& runner, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                      uint32_t deviceBatchSize, ThreadTimers* timers) {
    const bool quantized = !inputs.empty() && inputs[0].dtype == "int8";
    if (quantized) return runBatches<int8_t>(runner, DeviceBatches(inputs, outputs, deviceBatchSize, 1), timers);
    const RunPlans& plans = runner.runPlans();
    const DeviceBatches::ElementSizes sizes{floatPathSizes(plans, inputs, deviceBatchSize, true),
                                            floatPathSizes(plans, outputs, deviceBatchSize, false)};
    runBatches<float>(runner, DeviceBatches(inputs, outputs, deviceBatchSize, sizes), timers);
}

}  // namespace ostrelrt::client
