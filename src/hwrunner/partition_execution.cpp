// Device work of one executeBf16 call: the whole runlist on the calling thread, or, in
// "low mem" with several runlist partitions, one thread per partition. Each thread loads its
// partition's weights at once (overlapping the previous partition's run), then waits for the
// previous partition's thread, binds and runs, so the device runs the partitions in order and
// no binding ever rewrites the arguments of a run in progress.
//
// No exception leaves a partition thread: each keeps its failure in the call's state, every
// started thread is joined before the call goes on, and the first failure in partition order
// reaches the caller.

#include <exception>
#include <mutex>
#include <thread>

#include "common/throw.h"
#include "hwrunner/execute_call_state.h"
#include "hwrunner/ostrel_hw_runner_impl.h"

namespace ostrelrt {

void OstrelHWRunnerImpl::runPartitions(ExecuteCallState& call, int32_t set) {
    if (weightsPreallocated_ || numPartitions_ <= 1) {
        executePartition(call, set, 0);
        return;
    }
    const std::size_t partitions = std::size_t(numPartitions_);
    call.weightBuffers.resize(partitions);
    call.failures.resize(partitions);
    call.threads.resize(partitions);  // never reallocated while threads read it
    std::size_t started = 0;
    std::exception_ptr startFailure;
    for (; started < partitions; ++started) {
        try {
            call.threads[started] =
                std::thread(&OstrelHWRunnerImpl::partitionThread, this, std::ref(call), set, int32_t(started));
        } catch (...) {
            startFailure = std::current_exception();
            break;
        }
    }
    // Each thread joins its predecessor, so the last one started ends after all of them.
    if (started > 0) call.threads[started - 1].join();
    for (std::size_t p = 0; p < started; ++p)
        if (call.failures[p]) std::rethrow_exception(call.failures[p]);
    if (startFailure) std::rethrow_exception(startFailure);
}

void OstrelHWRunnerImpl::partitionThread(ExecuteCallState& call, int32_t set, int32_t partition) noexcept {
    try {
        executePartition(call, set, partition);
    } catch (...) {
        call.failures[std::size_t(partition)] = std::current_exception();
    }
    // Also when this partition failed before it waited for its predecessor.
    try {
        joinPredecessor(call, partition);
    } catch (...) {
        if (!call.failures[std::size_t(partition)]) call.failures[std::size_t(partition)] = std::current_exception();
    }
}

void OstrelHWRunnerImpl::joinPredecessor(ExecuteCallState& call, int32_t partition) {
    if (partition <= 0 || std::size_t(partition) > call.threads.size()) return;
    std::thread& previous = call.threads[std::size_t(partition) - 1];
    if (previous.joinable()) previous.join();
}

void OstrelHWRunnerImpl::executePartition(ExecuteCallState& call, int32_t set, int32_t partition) {
    const std::size_t p = std::size_t(partition);
    if (weightsPreallocated_) {
        call.weightBuffers.at(0) = weightsBO_;
        call.weightSubs = weightsSubBO_;
    } else {
        partitionMutexes_.at(p).lock();  // allocateWeights releases it
        allocateWeights(call.weightBuffers.at(p), call.weightSubs, uint32_t(partition));
        if (!call.bindNeeded) call.bindNeeded = true;
    }

    const bool onThreads = !call.threads.empty();
    if (onThreads) {
        // Binding rewrites every run's arguments: not while the previous partition runs.
        joinPredecessor(call, partition);
        for (std::size_t earlier = 0; earlier < p; ++earlier)
            if (call.failures[earlier]) return;  // reported by the earlier partition
    }

    if (call.bindNeeded) {
        std::lock_guard<std::mutex> maps(nameMapsMutex_);
        bindKernelArgs(call.spillBuffers, call.inputParents, call.inputSubs, call.outputParents, call.outputSubs,
                       call.weightBuffers.at(0), call.weightSubs, true);
    }

    try {
        subgraphTimer_->recordExecution(subgraphName_, clusterId_);
        if (!useVardoBackend_ && !useTorkBackend_) return;
        if (weightsPreallocated_)
            backend_->run_runlist(set);
        else
            backend_->run_partition_runlist(set, partition);
    } catch (const std::exception& e) {
        OSTREL_THROW(2690, "Subgraph " + subgraphName_ + " execution failed: " + e.what());
    }
}

}  // namespace ostrelrt
