#pragma once

// The state of one executeBf16 call: the buffers it made or shares, and, in "low mem" with
// several runlist partitions, the partition threads and what each of them failed with.

#include <vexa/vexa.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace ostrelrt {

struct ExecuteCallState {
    std::vector<vexa::bo> spillBuffers;             // made for this call; empty when preallocated
    std::vector<vexa::bo> inputParents;             // per set, made for this call
    std::vector<std::vector<vexa::bo>> inputSubs;   // per set: made for this call, or shared copies
    std::vector<vexa::bo> outputParents;            // per set, made for this call
    std::vector<std::vector<vexa::bo>> outputSubs;  // per set, like inputSubs
    std::vector<vexa::bo> weightBuffers;            // whole-weights buffer per runlist partition
    std::vector<vexa::bo> weightSubs;               // one per weight constant
    std::atomic<bool> bindNeeded{false};            // bind the runs to this call's buffers first
    // Entry p runs partition p. Sized for every partition before the first thread starts, so
    // that thread p can join entry p - 1 while later entries are still being filled.
    std::vector<std::thread> threads;
    // Entry p: the failure of partition p's thread, read after that thread has been joined.
    std::vector<std::exception_ptr> failures;
};

}  // namespace ostrelrt
