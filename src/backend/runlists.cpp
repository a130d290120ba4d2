// Runlists of the back end and their execution: a set's runs in subgraph order, whole or split
// into partitions, submitted and waited for; a failed command is named by its run.

#include <win/process.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/command_report.h"
#include "backend/environment_int.h"
#include "backend/runlist_wait.h"
#include "backend/vardo_ai_vexa.h"

namespace ostrelrt {
namespace {

// Callers run this before casting the set to size_t, since a negative number would become a huge
// index.
void checkSet(int set, int32_t sets) {
    if (set < 0 || set >= sets)
        throw std::out_of_range("no buffer set " + std::to_string(set) + " (" + std::to_string(sets) + " sets)");
}

}  // namespace

// Adds the runs in ascending subgraph order. Each call appends, so calling again for the same set
// adds its runs again.
void vardo_ai_vexa::fill_runlist(const int& set) {
    checkSet(set, num_sets_);
    for (int g = 0; g < txn_count_; ++g) runlists_[size_t(set)].add(run_at(set, g));
}

std::vector<uint32_t> vardo_ai_vexa::build_partition_runlists(const int& set, int partitions) {
    checkSet(set, num_sets_);
    if (partitions < 1) throw std::invalid_argument("build_partition_runlists: at least one partition is needed");
    // A partition has at least one run, so there are no more partitions than runs; the ceiling
    // is taken in 64 bits so that it cannot overflow.
    const int count = std::min(partitions, std::max(txn_count_, 1));
    const int chunk = int((int64_t(txn_count_) - 1 + count) / count);
    std::vector<uint32_t> sizes;
    int start = 0;
    for (int k = 0; k < count && start < txn_count_; ++k) {
        const int size = std::min(chunk, txn_count_ - start);
        vexa::runlist list(device_context_->hwContext);
        for (int g = start; g < start + size; ++g) list.add(run_at(set, g));
        partition_runlists_[size_t(set)].push_back(std::move(list));
        partition_runlist_pending_[size_t(set)].push_back(0);
        sizes.push_back(uint32_t(size));
        start += size;
    }
    return sizes;
}

void vardo_ai_vexa::run_runlist(const int& set) {
    // An unset variable compares unequal to 1. A value that is not a number throws here, before
    // anything is submitted.
    const bool debug = environment_int("ENABLE_ML_DEBUG") == 1;
    checkSet(set, num_sets_);
    // Partition -1 makes a time-out message describe the whole list of the set.
    run_and_report(runlists_[size_t(set)], runlist_pending_[size_t(set)], set, -1, debug);
}

void vardo_ai_vexa::run_partition_runlist(const int& set, int partition) {
    const bool debug = environment_int("ENABLE_ML_DEBUG") == 1;
    checkSet(set, num_sets_);
    std::vector<vexa::runlist>& lists = partition_runlists_[size_t(set)];
    if (partition < 0 || size_t(partition) >= lists.size())
        throw std::out_of_range("no runlist partition " + std::to_string(partition) + " of buffer set " +
                                std::to_string(set) + " (" + std::to_string(lists.size()) + " partitions)");
    run_and_report(lists[size_t(partition)], partition_runlist_pending_[size_t(set)][size_t(partition)], set, partition,
                   debug);
}

// Every std::exception leaves as std::runtime_error; a failed command also gets the index of its
// run when that can be found.
void vardo_ai_vexa::run_and_report(vexa::runlist& list, uint8_t& pending, int set, int partition, bool debug) {
    try {
        execute_and_wait(list, pending, runlist_wait_limit(no_timeout_ != 0), set, partition);
    } catch (const vexa::runlist::command_error& e) {
        const unsigned long processId = win::currentProcessId();
        const int state = e.get_command_state();
        if (debug) pause_for_debugger(std::cout, std::cin, state, device_context_->hwContext.get_handle(), processId);
        // The index names the run among all sets and subgraphs, whichever list was running.
        const vexa::run failed = e.get_run();
        // An empty run skips the search. Runs are stored set by set, so with 3 subgraphs index 4
        // means set 1, subgraph 1.
        for (size_t i = 0; failed && i < runs_.size(); ++i) {
            if (runs_[i] == failed) throw std::runtime_error(failed_command_message(e.what(), i, state));
        }
        throw std::runtime_error(unmatched_command_message(e.what()));
    } catch (const std::exception& e) {
        // Time-outs from execute_and_wait arrive here too; the text survives, the original
        // exception type does not.
        throw std::runtime_error(e.what());
    }
}

}  // namespace ostrelrt
