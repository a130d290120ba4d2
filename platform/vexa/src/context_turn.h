#pragma once

// One hardware context runs the work submitted to it one submission at a time, in the order
// submitted, as a device works through its command queue. Each context keeps a queue of the
// submissions not yet started; the submitting thread that finds nobody working through it runs
// the queue up to and including its own submission (earlier submitters' work too, if they have
// not yet taken their turn), then hands the queue to the next submitter and returns, without a
// thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "objects.h"

namespace vexa::detail {

// One submission, on its submitter's stack until it has run.
struct submission {
    void (*work)(void*) = nullptr;
    void* argument = nullptr;
    std::exception_ptr failure;  // what `work` threw
    // Guarded by the queue's mutex; `signalled` (done, or the queue handed over) is also watched
    // without it by a submitter that waits awake, and one that sleeps says so in `sleeping`, so
    // that only a sleeper costs a wake-up.
    bool done = false;
    bool sleeping = false;
    std::atomic<bool> signalled{false};
    std::condition_variable changed;
};

// Runs `work()` in the context's turn, possibly on another submitter's thread, and returns once
// it has run; rethrows what it threw.
void run_in_turn(hw_context_impl& context, void (*work)(void*), void* argument);

template <class Work>
void run_in_turn(hw_context_impl& context, Work& work) {
    run_in_turn(
        context, [](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

// Submissions of `context` that wait behind the one it is running.
std::size_t submissions_waiting(hw_context_impl& context);

struct turn_totals {
    uint64_t turns = 0;
    uint64_t nanoseconds = 0;  // spent running submissions, over all contexts
};
turn_totals all_turns();

}  // namespace vexa::detail
