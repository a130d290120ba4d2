// The execute operations: take a free buffer set, write the staged inputs into its device
// buffers, run its runlist, read the outputs back and give the set back.

#include <exception>
#include <mutex>
#include <string>
#include <variant>

#include "common/throw.h"
#include "hwrunner/execute_call_state.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/tensor_bytes.h"

namespace ostrelrt {
namespace {

// Holds one buffer set for the life of an execute call; it goes back to the queue on every
// way out.
class BufferSetLease {
public:
    // A failed pop throws from the constructor, so the destructor does not run and no index that
    // was never taken is pushed.
    explicit BufferSetLease(BufferSetQueue& queue) : queue_(queue) {
        if (!queue_.pop(index_)) OSTREL_THROW(1539, "No buffer set available: the runner is being destroyed!");
    }
    // Runs when the execute call's scope ends, after the outputs were copied, so the next holder
    // can't overwrite results still being read.
    ~BufferSetLease() { queue_.push(index_); }
    BufferSetLease(const BufferSetLease&) = delete;
    BufferSetLease& operator=(const BufferSetLease&) = delete;
    uint32_t index() const { return index_; }

private:
    // The queue must outlive the lease; it is a member of the runner, which no call may outlast.
    BufferSetQueue& queue_;
    uint32_t index_ = 0;
};

// A staged tensor as the device copies see it: its buffer, its element width and count.
struct Staged {
    // Borrowed from the caller's view, not owned.
    void* data;
    // Bytes per element, so width times count is the byte length: 100 bf16 elements take 200
    // bytes, 100 int8 elements 100.
    uint64_t width;
    uint64_t count;
};

Staged staged(Bf16View& view) { return {view.data(), 2, view.size()}; }
Staged staged(Int8View& view) { return {view.data(), 1, view.size()}; }
// An int8 (index 1) or bf16 (index 2) view; any other alternative throws std::bad_variant_access.
Staged staged(TensorVariant& variant) {
    if (variant.index() == 1) return staged(std::get<1>(variant));
    return staged(std::get<2>(variant));
}

// Writes `bytes` (unless `data` is null: they are in the buffer's host memory already) and
// synchronises `syncBytes` at `offset` of input `i`'s device buffer.
void writeInput(const vexa::bo& sub, const void* data, uint64_t bytes, uint64_t syncBytes, uint64_t offset,
                uint32_t i) {
    // The offset comes from external_buffer_id.json and the byte count from the caller.
    const uint64_t size = sub.size();
    if (offset > size || bytes > size - offset || syncBytes > size - offset)
        OSTREL_THROW(1563, "Input tensor " + std::to_string(i) + " of " + std::to_string(bytes) + " bytes at offset " +
                               std::to_string(offset) + " does not fit its device buffer of " + std::to_string(size) +
                               " bytes!");
    if (data) sub.write(data, bytes, offset);
    sub.sync(VEX_BO_SYNC_BO_TO_DEVICE, syncBytes, offset);
}

// Synchronises output `o`'s buffer and reads `bytes` of it (none when `data` is null: the
// caller converts from the buffer's host memory).
void readOutput(const vexa::bo& sub, void* data, uint64_t bytes, uint32_t o) {
    const uint64_t size = sub.size();
    if (bytes > size)
        OSTREL_THROW(1690, "Output tensor " + std::to_string(o) + " of " + std::to_string(bytes) +
                               " bytes exceeds its device buffer of " + std::to_string(size) + " bytes!");
    sub.sync(VEX_BO_SYNC_BO_FROM_DEVICE, size, 0);
    if (data) sub.read(data, bytes, 0);
}

}  // namespace

std::string OstrelHWRunnerImpl::notInitialisedMessage() const {
    std::string message = "Some VEXA BOs were not initialized, cannot continue!";
    if (!deviceContext_)
        message +=
            " The runner has no device: its device configuration container was missing at construction "
            "(looked for at " +
            missingContainerPath_ + ").";
    return message;
}

void OstrelHWRunnerImpl::planInputCounts() {
    inputHwCounts_.clear();
    for (uint32_t i = 0; i < clusterParams_->numInputs(); ++i)
        inputHwCounts_.push_back(Planned<uint64_t>::of([&] { return hwElementCount(clusterParams_->input(i)); }));
}

// Must run before the tensor loops, which go by the metadata's counts and index the caller's
// vectors unchecked. The line arguments let each operation report its own throw site.
void OstrelHWRunnerImpl::checkTensorCounts(std::size_t inputs, std::size_t outputs, int inputLine,
                                           int outputLine) const {
    if (inputs != clusterParams_->numInputs())
        OSTREL_THROW(inputLine, "Mismatch in number of input tensors. Expected:" +
                                    std::to_string(clusterParams_->numInputs()) + " Actual:" + std::to_string(inputs));
    if (outputs != clusterParams_->numOutputs())
        OSTREL_THROW(outputLine,
                     "Mismatch in number of output tensors. Expected:" + std::to_string(clusterParams_->numOutputs()) +
                         " Actual:" + std::to_string(outputs));
}

template <class In, class Out>
void OstrelHWRunnerImpl::executePreallocated(std::vector<In>& inputs, std::vector<Out>& outputs,
                                             const ExecuteLines& lines) {
    if (!weightsPreallocated_ || !activationsPreallocated_) OSTREL_THROW(lines.flags, notInitialisedMessage());
    checkTensorCounts(inputs.size(), outputs.size(), lines.inputs, lines.outputs);
    const BufferSetLease lease(bufferSetQueue_);
    executeOnSet(lease.index(), inputs, outputs, lines, nullptr);
}

template <class In, class Out>
void OstrelHWRunnerImpl::executeOnSet(uint32_t s, std::vector<In>& inputs, std::vector<Out>& outputs,
                                      const ExecuteLines& lines, const LentSet* inPlace) {
    for (uint32_t i = 0; i < clusterParams_->numInputs(); ++i) {
        const uint64_t hw = inputHwCounts_[i].get();
        const Staged in = staged(inputs[i]);
        if (lines.hwCount != 0 && hw != in.count)
            OSTREL_THROW(lines.hwCount, "Expected Input tensor " + std::to_string(i) + " size to be " +
                                            std::to_string(hw) + ", but is actually " + std::to_string(in.count));
        const bool written = inPlace && inPlace->inputTaken(i);
        writeInput(inputSubBO_[s][i], written ? nullptr : in.data, in.count * in.width, hw * in.width, inputOffsets_[i],
                   i);
    }
    try {
        subgraphTimer_->recordExecution(subgraphName_, clusterId_);
        if (useVardoBackend_ || useTorkBackend_) backend_->run_runlist(int(s));
    } catch (const std::exception& e) {
        OSTREL_THROW(lines.execution, "Subgraph " + subgraphName_ + " execution failed: " + e.what());
    }
    for (uint32_t o = 0; o < clusterParams_->numOutputs(); ++o) {
        const Staged out = staged(outputs[o]);
        const bool readInPlace = inPlace && inPlace->outputTaken(o);
        readOutput(outputSubBO_[s][o], readInPlace ? nullptr : out.data, out.count * out.width, o);
    }
}

const OstrelHWRunnerImpl::ExecuteLines OstrelHWRunnerImpl::kMixedLines{2252, 2258, 2264, 0, 2403};

void OstrelHWRunnerImpl::executeMixedOnSet(uint32_t s, std::vector<TensorVariant>& inputs,
                                           std::vector<TensorVariant>& outputs, const LentSet& inPlace) {
    checkTensorCounts(inputs.size(), outputs.size(), kMixedLines.inputs, kMixedLines.outputs);
    executeOnSet(s, inputs, outputs, kMixedLines, &inPlace);
}

void OstrelHWRunnerImpl::prepareLentSets() {
    lentSets_.clear();
    for (uint32_t s = 0; s < numBufferSets_; ++s)
        lentSets_.push_back(
            std::make_unique<LentSet>(*this, s, clusterParams_->numInputs(), clusterParams_->numOutputs()));
}

BufferSetLoan OstrelHWRunnerImpl::lendBufferSet() {
    if (!weightsPreallocated_ || !activationsPreallocated_ || lentSets_.size() != numBufferSets_) return {};
    uint32_t s = 0;
    if (!bufferSetQueue_.pop(s)) return {};
    LentSet& set = *lentSets_[s];
    set.reset();
    return BufferSetLoan(&set);
}

void OstrelHWRunnerImpl::executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) {
    executePreallocated(inputs, outputs, kMixedLines);
}

void OstrelHWRunnerImpl::executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs) {
    executePreallocated(inputs, outputs, {1545, 1551, 1557, 0, 1675});
}

void OstrelHWRunnerImpl::executeInt8ToBf16(std::vector<Int8View>& inputs, std::vector<Bf16View>& outputs) {
    executePreallocated(inputs, outputs, {1734, 1740, 1746, 1767, 1854});
}

void OstrelHWRunnerImpl::executeBf16Preallocated(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs) {
    executePreallocated(inputs, outputs, {2062, 2068, 2074, 0, 2192});
}

void OstrelHWRunnerImpl::executeBf16(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs,
                                     std::vector<Bf16View>& /*extra*/) {
    checkTensorCounts(inputs.size(), outputs.size(), 2479, 2485);
    // A runner without device has no buffer set to wait for.
    if (!backend_) OSTREL_THROW(2473, notInitialisedMessage());
    // Per-call buffers and their binding touch every set and every run: one such call at a time.
    std::unique_lock<std::mutex> exclusive(perCallBuffersMutex_, std::defer_lock);
    if (!activationsPreallocated_) exclusive.lock();
    const BufferSetLease lease(bufferSetQueue_);
    const uint32_t s = lease.index();

    ExecuteCallState call;
    if (activationsPreallocated_) {
        call.inputSubs = inputSubBO_;
        call.outputSubs = outputSubBO_;
    } else {
        call.spillBuffers.resize(spillBO_.size());
        call.inputParents.resize(inputBO_.size());
        call.outputParents.resize(outputBO_.size());
        call.inputSubs.resize(numBufferSets_);
        call.outputSubs.resize(numBufferSets_);
        for (std::size_t set = 0; set < numBufferSets_; ++set) {
            call.inputSubs[set].resize(inputSubBO_[set].size());
            call.outputSubs[set].resize(outputSubBO_[set].size());
        }
        allocateBuffers(call.spillBuffers, call.inputParents, call.inputSubs, call.outputParents, call.outputSubs);
        call.bindNeeded = true;
    }
    call.weightBuffers.resize(1);
    call.weightSubs.resize(weightsSubBO_.size());

    for (uint32_t i = 0; i < clusterParams_->numInputs(); ++i) {
        const uint64_t hw = inputHwCounts_[i].get();
        const Staged in = staged(inputs[i]);
        writeInput(call.inputSubs[s][i], in.data, 2 * in.count, 2 * hw, inputOffsets_[i], i);
    }
    runPartitions(call, int32_t(s));
    for (uint32_t o = 0; o < clusterParams_->numOutputs(); ++o) {
        const Staged out = staged(outputs[o]);
        readOutput(call.outputSubs[s][o], out.data, 2 * out.count, o);
    }
}

}  // namespace ostrelrt
