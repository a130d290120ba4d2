#pragma once

// One hardware context runs the submissions made to it one at a time, in the order they were
// made, as a device works through its command queue. A submission takes a ticket when it is
// made and runs when the context serves that ticket.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "objects.h"

namespace vexa::detail {

// The context's turn, held from construction (which waits for it) until destruction.
class context_turn {
public:
    explicit context_turn(hw_context_impl& context);
    ~context_turn();
    context_turn(const context_turn&) = delete;
    context_turn& operator=(const context_turn&) = delete;

private:
    hw_context_impl& context_;
    std::chrono::steady_clock::time_point start_;
};

// Submissions of `context` that wait behind the one it is running.
std::size_t submissions_waiting(hw_context_impl& context);

struct turn_totals {
    uint64_t turns = 0;
    uint64_t nanoseconds = 0;  // held, over all contexts
};
turn_totals all_turns();

}  // namespace vexa::detail
